#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/Value.h"

// In-memory model of the multimodal container: tables with typed columns, sparse and dense
// matrices, annotated matrices (one per modality) and the unstructured maps that hold run-level
// values. The container writer stores it in the h5mu layout.
namespace omnibundle {

// Text column; `missing` is empty when no value is missing, else one flag per row.
struct TextColumn {
    std::vector<std::string> values;
    std::vector<bool> missing;
    bool has_missing() const;
};

// Text held as codes into its distinct values; code -1 is a missing value.
struct Categorical {
    std::vector<std::string> categories;
    std::vector<std::int32_t> codes;
    // Categories in the order given, or (when empty) sorted; missing rows get -1.
    static Categorical from_texts(const TextColumn& texts, std::vector<std::string> categories = {});
    std::string value(std::size_t row) const;  // "" for a missing value
};

using ColumnData = std::variant<TextColumn, Categorical, std::vector<std::int64_t>, std::vector<double>,
                                std::vector<float>, std::vector<std::uint32_t>, std::vector<std::uint16_t>,
                                std::vector<std::int8_t>, std::vector<std::uint8_t>, std::vector<bool>>;

std::size_t column_size(const ColumnData& data);
// The rows of `data` at `rows`, in that order.
ColumnData take_rows(const ColumnData& data, const std::vector<std::size_t>& rows);

struct Column {
    std::string name;
    ColumnData data;
};

// Table with labelled rows and named columns.
struct Frame {
    std::vector<std::string> index;
    std::vector<Column> columns;

    std::size_t rows() const { return index.size(); }
    const Column* find(const std::string& name) const;
    // Adds or replaces a column; its size must equal the number of rows.
    void set_column(std::string name, ColumnData data);
    void remove_column(const std::string& name);  // throws std::invalid_argument when absent
    Frame take_rows(const std::vector<std::size_t>& rows) const;
};

// Row-major dense matrix.
struct Dense {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::variant<std::vector<double>, std::vector<std::int64_t>, std::vector<std::uint32_t>> values;
};

// Compressed sparse rows with sorted column indices.
struct Csr {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::uint64_t> indptr{0};  // rows + 1 offsets
    std::vector<std::uint32_t> indices;
    std::variant<std::vector<std::uint32_t>, std::vector<float>, std::vector<std::uint8_t>> data;

    std::size_t nnz() const { return indices.size(); }
    Csr take_rows(const std::vector<std::size_t>& rows) const;
    Csr take_cols(const std::vector<std::size_t>& cols) const;
    // Empty matrix of the given shape holding values of type T.
    template <typename T>
    static Csr empty(std::size_t rows, std::size_t cols) {
        Csr m;
        m.rows = rows;
        m.cols = cols;
        m.indptr.assign(rows + 1, 0);
        m.data = std::vector<T>{};
        return m;
    }
};

struct Uns;

// One entry of an unstructured map: a plain value (None entries are not written), a table, a
// dense matrix or a nested map.
using UnsItem = std::variant<support::Value, Frame, Dense, std::shared_ptr<Uns>>;

struct Uns {
    std::vector<std::pair<std::string, UnsItem>> items;
    void set(const std::string& key, UnsItem item);
    const UnsItem* find(const std::string& key) const;
};

struct AnnData {
    Csr X;
    Frame obs;  // one row per cell
    Frame var;  // one row per feature
    std::vector<std::pair<std::string, Dense>> obsm;
    std::vector<std::pair<std::string, std::variant<Dense, Csr>>> varm;
    Uns uns;

    std::size_t n_obs() const { return obs.rows(); }
    std::size_t n_vars() const { return var.rows(); }
    // The features at `cols`, in that order, with every cell, obsm entry and the uns map.
    AnnData take_vars(const std::vector<std::size_t>& cols) const;
    void set_varm(const std::string& key, std::variant<Dense, Csr> value);
};

struct MuData {
    std::vector<std::pair<std::string, AnnData>> mod;
    Uns uns;
};

}  // namespace omnibundle
