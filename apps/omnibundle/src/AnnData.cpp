/*
 * Implements the container's column, table, sparse-matrix and map operations. Columns are
 * variants, and every operation handles them through std::visit. Row selection goes through pick,
 * which bounds-checks each index. Tables, CSR matrices and annotated matrices build their subsets
 * from it. Maps and varm keep entries in insertion order and replace a present key in place.
 */
#include "omnibundle/AnnData.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace omnibundle {

bool TextColumn::has_missing() const { return std::find(missing.begin(), missing.end(), true) != missing.end(); }

Categorical Categorical::from_texts(const TextColumn& texts, std::vector<std::string> categories) {
    // An empty missing vector means no row is missing, so it is never indexed in that case.
    const auto is_missing = [&](std::size_t i) { return !texts.missing.empty() && texts.missing[i]; };
    // Derived categories are the sorted distinct non-missing texts; given categories are used as
    // they are, in their order.
    if (categories.empty()) {
        for (std::size_t i = 0; i < texts.values.size(); ++i)
            if (!is_missing(i)) categories.push_back(texts.values[i]);
        std::sort(categories.begin(), categories.end());
        categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    }
    // Keys view the strings held in categories, which must stay unchanged while codes are built;
    // for a repeated given category emplace keeps its first index.
    std::map<std::string_view, std::int32_t> code_of;
    for (std::size_t i = 0; i < categories.size(); ++i) code_of.emplace(categories[i], static_cast<std::int32_t>(i));
    Categorical result;
    result.codes.reserve(texts.values.size());
    for (std::size_t i = 0; i < texts.values.size(); ++i) {
        if (is_missing(i)) {
            result.codes.push_back(-1);
            continue;
        }
        const auto found = code_of.find(texts.values[i]);
        // Text outside the given categories becomes -1, like a missing value. Example: categories
        // {"b", "a"} and texts {"a", "c"} give codes {1, -1}.
        result.codes.push_back(found == code_of.end() ? -1 : found->second);
    }
    result.categories = std::move(categories);
    return result;
}

std::string Categorical::value(std::size_t row) const { return codes[row] < 0 ? "" : categories[codes[row]]; }

std::size_t column_size(const ColumnData& data) {
    return std::visit(
        [](const auto& column) -> std::size_t {
            using T = std::decay_t<decltype(column)>;
            if constexpr (std::is_same_v<T, TextColumn>)
                return column.values.size();
            else if constexpr (std::is_same_v<T, Categorical>)
                return column.codes.size();
            else
                return column.size();
        },
        data);
}

namespace {

// at throws std::out_of_range for a row past the end; rows may repeat and come in any order.
template <typename T>
std::vector<T> pick(const std::vector<T>& values, const std::vector<std::size_t>& rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (std::size_t row : rows) out.push_back(values.at(row));
    return out;
}

}  // namespace

ColumnData take_rows(const ColumnData& data, const std::vector<std::size_t>& rows) {
    return std::visit(
        [&](const auto& column) -> ColumnData {
            using T = std::decay_t<decltype(column)>;
            if constexpr (std::is_same_v<T, TextColumn>) {
                TextColumn out{pick(column.values, rows), {}};
                // An absent missing vector stays absent rather than becoming all false.
                if (!column.missing.empty()) out.missing = pick(column.missing, rows);
                return out;
            } else if constexpr (std::is_same_v<T, Categorical>) {
                // Every category is kept, even one no picked row uses, so the copied codes stay
                // valid.
                return Categorical{column.categories, pick(column.codes, rows)};
            } else {
                return pick(column, rows);
            }
        },
        data);
}

const Column* Frame::find(const std::string& name) const {
    for (const Column& column : columns)
        if (column.name == name) return &column;
    return nullptr;
}

void Frame::set_column(std::string name, ColumnData data) {
    // The size check comes first, so a refused column leaves the table unchanged.
    if (column_size(data) != rows())
        throw std::invalid_argument("column " + name + " has " + std::to_string(column_size(data)) +
                                    " values for a table of " + std::to_string(rows()) + " rows");
    // A replaced column keeps its position; a new one is appended last.
    for (Column& column : columns)
        if (column.name == name) {
            column.data = std::move(data);
            return;
        }
    columns.push_back({std::move(name), std::move(data)});
}

void Frame::remove_column(const std::string& name) {
    const auto found = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
    if (found == columns.end()) throw std::invalid_argument("no column " + name + " in the table");
    columns.erase(found);
}

Frame Frame::take_rows(const std::vector<std::size_t>& rows) const {
    Frame out;
    out.index = pick(index, rows);
    for (const Column& column : columns) out.columns.push_back({column.name, omnibundle::take_rows(column.data, rows)});
    return out;
}

Csr Csr::take_rows(const std::vector<std::size_t>& picked) const {
    Csr out;
    out.rows = picked.size();
    out.cols = cols;
    // Restarts from a single leading 0; each picked row then appends the running entry count.
    out.indptr.assign(1, 0);
    std::visit(
        [&](const auto& values) {
            std::decay_t<decltype(values)> kept;
            for (std::size_t row : picked) {
                // Rows are copied in picked order with their column indices unchanged, so indices
                // stay sorted within each row; a row picked twice appears twice.
                for (std::uint64_t k = indptr.at(row); k < indptr[row + 1]; ++k) {
                    out.indices.push_back(indices[k]);
                    kept.push_back(values[k]);
                }
                out.indptr.push_back(out.indices.size());
            }
            out.data = std::move(kept);
        },
        data);
    return out;
}

Csr Csr::take_cols(const std::vector<std::size_t>& picked) const {
    constexpr std::uint32_t kAbsent = UINT32_MAX;
    // Maps each old column to its new position. Columns not picked stay kAbsent and their entries
    // are dropped. A column picked twice gets entries only at its last position, and at throws for
    // a picked column past cols.
    std::vector<std::uint32_t> new_col(cols, kAbsent);
    for (std::size_t i = 0; i < picked.size(); ++i) new_col.at(picked[i]) = static_cast<std::uint32_t>(i);
    Csr out;
    out.rows = rows;
    out.cols = picked.size();
    out.indptr.assign(1, 0);
    std::visit(
        [&](const auto& values) {
            using Vec = std::decay_t<decltype(values)>;
            Vec kept;
            std::vector<std::pair<std::uint32_t, typename Vec::value_type>> row_entries;
            for (std::size_t row = 0; row < rows; ++row) {
                row_entries.clear();
                for (std::uint64_t k = indptr[row]; k < indptr[row + 1]; ++k)
                    if (new_col[indices[k]] != kAbsent) row_entries.emplace_back(new_col[indices[k]], values[k]);
                // The new order can differ from the old, so each row is re-sorted by new column.
                // Example: picked {5, 2} maps column 5 to 0 and column 2 to 1, so a row with
                // entries at columns 2 and 5 comes out as (0, v5), (1, v2).
                std::sort(row_entries.begin(), row_entries.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
                for (const auto& [col, value] : row_entries) {
                    out.indices.push_back(col);
                    kept.push_back(value);
                }
                out.indptr.push_back(out.indices.size());
            }
            out.data = std::move(kept);
        },
        data);
    return out;
}

void Uns::set(const std::string& key, UnsItem item) {
    // Linear search by key; a present key is overwritten where it stands, so the order in which
    // keys were first set is kept.
    for (auto& [name, value] : items)
        if (name == key) {
            value = std::move(item);
            return;
        }
    items.emplace_back(key, std::move(item));
}

const UnsItem* Uns::find(const std::string& key) const {
    for (const auto& [name, value] : items)
        if (name == key) return &value;
    return nullptr;
}

AnnData AnnData::take_vars(const std::vector<std::size_t>& cols) const {
    AnnData out;
    // Every cell row is kept. The var rows follow the same picked order as the matrix columns.
    // varm is not carried over.
    out.X = X.take_cols(cols);
    out.obs = obs;
    out.var = var.take_rows(cols);
    out.obsm = obsm;
    out.uns = uns;
    return out;
}

void AnnData::set_varm(const std::string& key, std::variant<Dense, Csr> value) {
    for (auto& [name, existing] : varm)
        if (name == key) {
            existing = std::move(value);
            return;
        }
    varm.emplace_back(key, std::move(value));
}

}  // namespace omnibundle
