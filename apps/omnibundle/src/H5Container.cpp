/*
 * Writes a MuData-style HDF5 container from a MuData value. write_h5mu makes a temporary file.
 * write_file lays out the root attributes, the per-axis tables and maps, uns, and one anndata
 * group per modality, and write_userblock then fills the 512-byte block reserved before the HDF5
 * data. Each element written is a group or dataset tagged with encoding-type and encoding-version
 * attributes, and each key goes through place, which turns a key holding '/' into nested "dict"
 * groups or, when that cannot fit, an escaped name in the parent. Numeric arrays are cut into
 * chunks of about 1 MiB, compressed by ChunkCompressor on worker threads and stored with direct
 * chunk writes; text arrays go through the library's own deflate filter.
 */
#include "omnibundle/H5Container.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "H5Handles.h"
#include "Interruption.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace omnibundle {

namespace h5 {

namespace {

// Callback for H5Ewalk2 that appends one "function: description" entry per stack level to the
// string passed as `text`, using "?" and "unknown error" when the entry lacks either part;
// returning 0 keeps the walk going.
herr_t collect_error(unsigned depth, const H5E_error2_t* entry, void* text) {
    auto& out = *static_cast<std::string*>(text);
    // Entries after the first are joined with "; ", so a three-level stack reads "f1: d1; f2: d2;
    // f3: d3".
    if (depth > 0) out += "; ";
    out += entry->func_name ? entry->func_name : "?";
    out += ": ";
    out += entry->desc ? entry->desc : "unknown error";
    return 0;
}

}  // namespace

// Turns the current HDF5 error stack into one line of text and empties the stack, falling back to
// "HDF5 error" when the walk found no entries.
std::string error_stack_text() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &text);
    // Clearing keeps this failure's entries from being reported again with the next error.
    H5Eclear2(H5E_DEFAULT);
    return text.empty() ? "HDF5 error" : text;
}

}  // namespace h5

namespace {

// Bytes reserved at the start of the file before the HDF5 data; write_file reserves them and
// write_userblock fills them, and both use this one size.
constexpr std::size_t kUserblockSize = 512;
// Target size of an uncompressed chunk, 1 MiB; chunk_rows divides it by the row size.
constexpr std::size_t kChunkBytes = 1 << 20;
// The same level is given to the dataset's deflate filter and to libdeflate, so the filter
// declared in the file matches the bytes ChunkCompressor writes.
constexpr int kDeflateLevel = 2;
constexpr const char* kCreator = "omnibundle";
constexpr const char* kCreatorVersion = "1.0.0";

using h5::check;

// ---- types ----

h5::Datatype utf8_string_type() {
    // A variable-length UTF-8 string type, used for every text attribute and text dataset so that
    // the data is handed over as an array of C string pointers.
    h5::Datatype type(H5Tcopy(H5T_C_S1), "copy the string type");
    check(H5Tset_size(type, H5T_VARIABLE), "set the string size");
    check(H5Tset_cset(type, H5T_CSET_UTF8), "set the string character set");
    return type;
}

h5::Datatype bool_type() {
    // A boolean stored as an 8-bit enum with FALSE = 0 and TRUE = 1; writers hand it std::int8_t
    // values 0 or 1, whose bytes match the enum's base type.
    h5::Datatype type(H5Tenum_create(H5T_NATIVE_INT8), "create the boolean type");
    const std::int8_t no = 0, yes = 1;
    check(H5Tenum_insert(type, "FALSE", &no), "add FALSE to the boolean type");
    check(H5Tenum_insert(type, "TRUE", &yes), "add TRUE to the boolean type");
    return type;
}

// The fixed little-endian file type for each supported arithmetic type; write_numbers and
// write_scalar use it as the default file type, and write_scalar also uses it as the memory type.
template <typename T>
hid_t file_type() {
    if constexpr (std::is_same_v<T, double>) return H5T_IEEE_F64LE;
    if constexpr (std::is_same_v<T, float>) return H5T_IEEE_F32LE;
    if constexpr (std::is_same_v<T, std::int64_t>) return H5T_STD_I64LE;
    if constexpr (std::is_same_v<T, std::int32_t>) return H5T_STD_I32LE;
    if constexpr (std::is_same_v<T, std::int16_t>) return H5T_STD_I16LE;
    if constexpr (std::is_same_v<T, std::int8_t>) return H5T_STD_I8LE;
    if constexpr (std::is_same_v<T, std::uint64_t>) return H5T_STD_U64LE;
    if constexpr (std::is_same_v<T, std::uint32_t>) return H5T_STD_U32LE;
    if constexpr (std::is_same_v<T, std::uint16_t>) return H5T_STD_U16LE;
    if constexpr (std::is_same_v<T, std::uint8_t>) return H5T_STD_U8LE;
}

// ---- names and attributes ----

// The names of a key read as an HDF5 path: "Cells/Beads" is the member Beads of the group Cells;
// empty names and "." (from "a//b", "/a", "a/./b") name nothing.
std::vector<std::string> path_names(const std::string& key) {
    std::vector<std::string> names;
    // Walks the key one '/'-separated piece at a time. For "a//b": the pieces are "a", ""
    // (skipped) and "b", giving {"a", "b"}. "" and "/" give no names at all.
    for (std::size_t at = 0; at <= key.size();) {
        // find returns npos past the last '/', so min turns it into the key's end and the last
        // piece runs to the end of the key.
        const std::size_t stop = std::min(key.find('/', at), key.size());
        std::string name = key.substr(at, stop - at);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        at = stop + 1;
    }
    return names;
}

void check_key(const std::string& key) {
    // A key is refused when it names nothing ("", "/", ".") or holds a NUL byte, which HDF5 names
    // cannot carry.
    if (path_names(key).empty() || key.find('\0') != std::string::npos)
        throw std::invalid_argument("'" + key + "' cannot be a key of the container");
}

// The text as a C string for HDF5, which ends a string at its first NUL byte: a text holding one
// is refused rather than stored cut short.
const char* c_text(const std::string& text, const std::string& where) {
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument("a text of " + where + " holds a NUL byte, which the container cannot store");
    // The pointer is into `text`, so it is only usable while the caller's string lives and is
    // unchanged.
    return text.c_str();
}

h5::PropertyList link_properties() {
    h5::PropertyList lcpl(H5Pcreate(H5P_LINK_CREATE), "create link properties");
    check(H5Pset_char_encoding(lcpl, H5T_CSET_UTF8), "set UTF-8 link names");
    // Intermediate groups are never made by the library, so every step of a path is made by place,
    // which gives it the "dict" encoding attributes.
    check(H5Pset_create_intermediate_group(lcpl, 0), "refuse intermediate groups");
    return lcpl;
}

h5::Dataspace simple_space(std::initializer_list<hsize_t> dims) {
    std::vector<hsize_t> d(dims);
    // The rank is the number of dimensions given, so {n} makes a 1-D space and {rows, cols} a 2-D
    // one; a 0 in a dimension gives an empty but valid space.
    return h5::Dataspace(H5Screate_simple(static_cast<int>(d.size()), d.data(), nullptr), "create a dataspace");
}

void write_text_attribute(hid_t object, const char* name, const std::string& text) {
    const h5::Datatype type = utf8_string_type();
    const h5::Dataspace space(H5Screate(H5S_SCALAR), "create a scalar dataspace");
    const h5::Attribute attribute(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT),
                                  std::string("create the attribute ") + name);
    // H5Awrite of a variable-length string takes the address of a char pointer, not the characters
    // themselves.
    const char* pointer = c_text(text, name);
    check(H5Awrite(attribute, type, &pointer), std::string("write the attribute ") + name);
}

void write_texts_attribute(hid_t object, const char* name, const std::vector<std::string>& texts) {
    const h5::Datatype type = utf8_string_type();
    // An empty list is a zero-length simple dataspace; readers refuse a null dataspace here.
    const h5::Dataspace space = simple_space({texts.size()});
    const h5::Attribute attribute(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT),
                                  std::string("create the attribute ") + name);
    // The attribute already exists with zero length; there is nothing to write into it.
    if (texts.empty()) return;
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(c_text(text, name));
    check(H5Awrite(attribute, type, pointers.data()), std::string("write the attribute ") + name);
}

void write_bool_attribute(hid_t object, const char* name, bool value) {
    const h5::Datatype type = bool_type();
    const h5::Dataspace space(H5Screate(H5S_SCALAR), "create a scalar dataspace");
    const h5::Attribute attribute(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT),
                                  std::string("create the attribute ") + name);
    // Turns the bool into the enum's underlying value 0 or 1 before writing.
    const std::int8_t stored = value ? 1 : 0;
    check(H5Awrite(attribute, type, &stored), std::string("write the attribute ") + name);
}

void write_shape_attribute(hid_t object, std::size_t rows, std::size_t cols) {
    const h5::Dataspace space = simple_space({2});
    const h5::Attribute attribute(H5Acreate2(object, "shape", H5T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT),
                                  "create the attribute shape");
    // Rows and columns are stored as signed 64-bit numbers; the values are converted from native
    // int64 to the little-endian file type on write.
    const std::int64_t shape[2] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)};
    check(H5Awrite(attribute, H5T_NATIVE_INT64, shape), "write the attribute shape");
}

void write_encoding(hid_t object, const char* type, const char* version) {
    // Every element written here carries these two attributes, which is how a reader tells a
    // mapping, an array or a table apart.
    write_text_attribute(object, "encoding-type", type);
    write_text_attribute(object, "encoding-version", version);
}

h5::Group create_group(hid_t parent, const std::string& name) {
    h5::PropertyList gcpl(H5Pcreate(H5P_GROUP_CREATE), "create group properties");
    // Tracking and indexing creation order lets readers list the group's members in the order they
    // were written rather than by name.
    check(H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED), "track creation order");
    return h5::Group(H5Gcreate2(parent, name.c_str(), link_properties(), gcpl, H5P_DEFAULT),
                     "create the group " + name);
}

bool has_link(hid_t parent, const std::string& name) {
    // H5Lexists returns a positive value when the link is there and 0 when it is not; the result
    // passes through check before the comparison.
    return check(H5Lexists(parent, name.c_str(), H5P_DEFAULT), "look up " + name) > 0;
}

// The group `name` of `parent` when it exists and is a mapping (encoding "dict"); else an invalid one.
h5::Group open_mapping(hid_t parent, const std::string& name) {
    // H5Oopen is used rather than H5Gopen2 so a name that is a dataset can be opened and then
    // turned away without an error.
    const hid_t object = H5Oopen(parent, name.c_str(), H5P_DEFAULT);
    if (object < 0) {
        // A failed open is an expected outcome here (no such object), so its entries are dropped
        // from the error stack rather than reported.
        h5::error_stack_text();  // clears the stack
        return h5::Group();
    }
    h5::Group group;
    // A dataset or named type is closed again here because no Group handle has taken it yet.
    if (H5Iget_type(object) != H5I_GROUP) {
        H5Oclose(object);
        return group;
    }
    group = h5::Group(object, "open " + name);
    // From this point the Group owns the handle, so every early return below closes it by dropping
    // the group.
    if (check(H5Aexists(group, "encoding-type"), "look up the encoding of " + name) <= 0) return h5::Group();
    const h5::Attribute attribute(H5Aopen(group, "encoding-type", H5P_DEFAULT), "open the encoding of " + name);
    const h5::Datatype file_type(H5Aget_type(attribute), "read the encoding type of " + name);
    // Only a variable-length string attribute is read, since the read below asks for that type;
    // any other type means the group is not counted as a mapping.
    if (H5Tget_class(file_type) != H5T_STRING || H5Tis_variable_str(file_type) <= 0) return h5::Group();
    const h5::Datatype type = utf8_string_type();
    char* text = nullptr;
    check(H5Aread(attribute, type, &text), "read the encoding of " + name);
    const bool mapping = text && std::strcmp(text, "dict") == 0;
    H5free_memory(text);
    // The library allocated `text`, so it is released with H5free_memory before the result is
    // decided.
    return mapping ? std::move(group) : h5::Group();
}

// Where a key lands: a key holding '/' is a path, as HDF5 reads it, and its leading names are
// mappings (made when absent, shared with the keys that name them too). A key that cannot go there
// (a leading name is something other than a mapping, or the place is taken) is stored in `parent`
// under its escaped text ('%' as %25, '/' as %2F) instead, with a warning: a name never costs the
// container.
struct Link {
    h5::Group nest;    // the innermost mapping on the way, when the key is a path
    hid_t parent = 0;  // where the link is made: `nest` or the parent given
    std::string name;  // the link's own name in `parent`
    std::string path;  // the key as stored, from the parent given
};

std::string escaped_key(const std::string& key) {
    std::string text;
    // Escapes '%' before it can be confused with an escape. Example: "a/b%" becomes "a%2Fb%25", a
    // name with no '/' so it is a single link.
    for (char c : key) text += c == '%' ? "%25" : c == '/' ? "%2F" : std::string(1, c);
    return text;
}

Link place(hid_t parent, const std::string& key) {
    // Decides in two passes where the key goes: first a read-only walk checks that the path can be
    // used, then the second pass opens or makes the mappings on the way.
    check_key(key);
    const std::vector<std::string> names = path_names(key);
    Link link;
    link.parent = parent;
    bool fits = true;
    {
        // `at` holds the mapping just opened so that `here` stays a valid handle until the next
        // step replaces it.
        h5::Group at;  // opened mappings only: nothing is made before the whole path is known to fit
        hid_t here = parent;
        for (std::size_t i = 0; fits && i < names.size(); ++i) {
            // The first absent name ends the check: it and every name after it will be made fresh,
            // so nothing further can clash.
            if (!has_link(here, names[i])) break;
            // The last name already exists, so the link itself would collide.
            if (i + 1 == names.size()) {
                fits = false;
            } else {
                // An existing leading name must be a "dict" group; a dataset or another kind of
                // group makes the path unusable.
                at = open_mapping(here, names[i]);
                fits = at.get() >= 0;
                here = at;
            }
        }
    }
    if (!fits) {
        std::string name = escaped_key(key);
        // Adds "~2", "~3" and so on until the escaped name is free. Example: if "a%2Fb" is taken,
        // the key "a/b" lands on "a%2Fb~2".
        for (int n = 2; has_link(parent, name); ++n) name = escaped_key(key) + "~" + std::to_string(n);
        support::log::warning("The key '" + key + "' cannot be stored as a path of the container; it is stored as '" +
                              name + "'");
        link.name = link.path = name;
        return link;
    }
    // Every name but the last is a mapping; an existing one is reused, so "cells/x" and "cells/y"
    // end up in the same "cells" group.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        h5::Group next = open_mapping(link.parent, names[i]);
        if (next.get() < 0) {
            // A new mapping gets the "dict" encoding at once, so a later key on the same path
            // finds it through open_mapping.
            next = create_group(link.parent, names[i]);
            write_encoding(next, "dict", "0.1.0");
        }
        link.nest = std::move(next);
        link.parent = link.nest;
        link.path += names[i] + "/";
    }
    link.name = names.back();
    link.path += link.name;
    return link;
}

// Makes a plain group at the place the key resolves to; the caller adds the encoding attributes.
h5::Group make_group(hid_t parent, const std::string& name) {
    const Link link = place(parent, name);
    return create_group(link.parent, link.name);
}

h5::Group make_element_group(hid_t parent, const std::string& name, const char* type, const char* version) {
    h5::Group group = make_group(parent, name);
    write_encoding(group, type, version);
    return group;
}

// The map under `key`: one that a path made already is shared (their keys merge), else a new one.
h5::Group make_mapping(hid_t parent, const std::string& key) {
    // A mapping key whose whole path is already made of mappings returns the innermost one, so its
    // items merge with those already written there.
    check_key(key);
    h5::Group at;
    for (const std::string& name : path_names(key)) {
        // Any absent name, or one that is not a mapping, hands the whole key to
        // make_element_group, where place may still reuse leading mappings or fall back to an
        // escaped name.
        if (!has_link(at.get() >= 0 ? at.get() : parent, name)) return make_element_group(parent, key, "dict", "0.1.0");
        at = open_mapping(at.get() >= 0 ? at.get() : parent, name);
        if (at.get() < 0) return make_element_group(parent, key, "dict", "0.1.0");
    }
    // Reached only when every name exists as a mapping; `at` is then the last of them.
    return at;
}

// ---- datasets ----

// Rows per chunk of about 1 MiB for rows of `row_bytes`.
hsize_t chunk_rows(std::size_t rows, std::size_t row_bytes) {
    // Example: doubles (8 bytes a row) give 1048576 / 8 = 131072 rows a chunk, cut down to 100
    // when there are only 100 rows; rows wider than 1 MiB still get 1 row a chunk.
    return std::clamp<hsize_t>(kChunkBytes / std::max<std::size_t>(row_bytes, 1), 1, std::max<std::size_t>(rows, 1));
}

// Compresses the chunks of a 1-D or row-major 2-D array on worker threads and stores them, in
// order, with direct chunk writes while the workers go on with the next ones; the bytes are those
// the deflate filter would write. At most a window of compressed chunks waits to be written; the
// buffers of written chunks are used again for later ones.
class ChunkCompressor {
    using Compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

    // A compressed chunk: `size` bytes at the start of a buffer of the compressor's bound.
    struct Packed {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size = 0;
    };

public:
    // `bytes` must stay alive and unchanged until run returns, because workers read from it
    // directly.
    ChunkCompressor(hid_t dataset, const unsigned char* bytes, std::size_t rows, std::size_t row_bytes,
                    hsize_t rows_per_chunk)
        : dataset_(dataset), bytes_(bytes), rows_(rows), row_bytes_(row_bytes), rows_per_chunk_(rows_per_chunk) {}

    void run() {
        // Rounds up, so 300000 rows at 131072 a chunk give 3 chunks, the last one holding 37856
        // rows.
        chunks_ = (rows_ + rows_per_chunk_ - 1) / rows_per_chunk_;
        // hardware_concurrency may return 0, so the clamp keeps the count between 1 and 8 threads.
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
        // Workers may be at most four chunks per thread ahead of the writer, which bounds the
        // memory held by compressed chunks waiting to be written.
        window_ = std::size_t{threads} * 4;
        done_.clear();
        done_.resize(chunks_);
        std::vector<std::thread> pool;
        try {
            // No more threads are started than there are chunks, since a thread beyond that would
            // find nothing to do.
            for (unsigned t = 0; t < threads && t < chunks_; ++t) pool.emplace_back([this] { work(); });
        } catch (...) {
            // A thread that cannot start leaves its share to the threads that did.
        }
        try {
            // With the window widened to every chunk, work never waits for the writer and returns
            // after compressing them all.
            if (pool.empty()) {  // no thread at all: compress everything here first
                window_ = chunks_;
                work();
            }
            // The calling thread is the only one that writes to HDF5, taking chunks strictly in
            // index order.
            for (std::size_t i = 0; i < chunks_; ++i) {
                Packed packed = take(i);
                write_chunk(i, packed);
                // The written chunk's buffer returns to the spare list for a worker to reuse.
                give_back(std::move(packed.bytes));
            }
        } catch (...) {
            // On a failure the workers are told to stop and are joined before the exception
            // leaves, so none outlives this object.
            stop();
            for (std::thread& thread : pool) thread.join();
            throw;
        }
        for (std::thread& thread : pool) thread.join();
    }

private:
    // Compresses chunks in turn, never more than the window ahead of the writer.
    void work() {
        try {
            // Each worker has its own compressor, so compression needs no lock.
            const Compressor compressor(libdeflate_alloc_compressor(kDeflateLevel), libdeflate_free_compressor);
            if (!compressor) throw std::bad_alloc();
            // The worst-case compressed size of a full chunk; every buffer has this size, which is
            // what makes spare buffers reusable for any chunk.
            const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rows_per_chunk_ * row_bytes_);
            while (true) {
                std::size_t chunk;
                Packed packed;
                {
                    std::unique_lock lock(mutex_);
                    // A worker waits while it is a full window ahead of the last written chunk,
                    // and wakes on stop or when no chunks are left.
                    changed_.wait(lock, [&] { return stop_ || next_ >= chunks_ || next_ < written_ + window_; });
                    if (stop_ || next_ >= chunks_) return;
                    chunk = next_++;
                    // A spare buffer is taken under the lock when there is one; otherwise a new
                    // buffer is allocated outside the lock.
                    if (!spare_.empty()) {
                        packed.bytes = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                if (!packed.bytes) packed.bytes = std::make_unique_for_overwrite<unsigned char[]>(bound);
                packed.size = compress_chunk(compressor.get(), chunk, packed.bytes.get(), bound);
                std::lock_guard lock(mutex_);
                done_[chunk] = std::move(packed);
                changed_.notify_all();
            }
        } catch (...) {
            // The first failure is kept for take to rethrow; stopping wakes every waiter so the
            // other workers leave too.
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stop_ = true;
            changed_.notify_all();
        }
    }

    Packed take(std::size_t chunk) {
        std::unique_lock lock(mutex_);
        // Waits for this chunk or for any failure.
        changed_.wait(lock, [&] { return done_[chunk].bytes || failure_; });
        // A chunk that is already compressed is still written after another worker fails; the
        // error surfaces at the first chunk that is missing.
        if (!done_[chunk].bytes) std::rethrow_exception(failure_);
        Packed packed = std::move(done_[chunk]);
        done_[chunk] = Packed{};
        // Moving `written_` forward opens the window for the workers waiting on it.
        written_ = chunk + 1;
        changed_.notify_all();
        return packed;
    }

    void give_back(std::unique_ptr<unsigned char[]> bytes) {
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(bytes));
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

    // A zlib stream, as the deflate filter stores it, into `out`; returns its size.
    std::size_t compress_chunk(libdeflate_compressor* compressor, std::size_t chunk, unsigned char* out,
                               std::size_t room) const {
        // Each chunk is compressed at full size; `available` is smaller only for the last chunk.
        const std::size_t full = rows_per_chunk_ * row_bytes_;
        const std::size_t begin = chunk * rows_per_chunk_ * row_bytes_;
        // Example: with 300000 rows of 8 bytes and 131072 rows a chunk, chunk 2 starts at byte
        // 2097152 and has 302848 bytes of a full 1048576.
        const std::size_t available = std::min(full, rows_ * row_bytes_ - begin);
        std::string raw;
        const void* input = bytes_ + begin;
        if (available < full) {  // an edge chunk is stored whole, padded with the fill value
            raw.assign(full, '\0');
            std::memcpy(raw.data(), bytes_ + begin, available);
            input = raw.data();
        }
        // A zlib stream, as the deflate filter reads it, of the full chunk's bytes.
        const std::size_t size = libdeflate_zlib_compress(compressor, input, full, out, room);
        // libdeflate returns 0 when the output does not fit in `room`.
        if (size == 0) throw std::runtime_error("cannot compress a chunk of the container");
        return size;
    }

    void write_chunk(std::size_t chunk, const Packed& packed) const {
        // Chunk offsets are in elements: chunk i starts at row i * rows_per_chunk_. The column
        // offset is 0 because a chunk spans every column.
        const hsize_t offset[2] = {chunk * rows_per_chunk_, 0};
        // A filter mask of 0 says the deflate filter was applied. A direct chunk write does no
        // type conversion, so the bytes must already be in the dataset's file layout.
        check(H5Dwrite_chunk(dataset_, H5P_DEFAULT, 0, offset, packed.size, packed.bytes.get()), "write a chunk");
    }

    hid_t dataset_;
    const unsigned char* bytes_;
    std::size_t rows_;
    std::size_t row_bytes_;
    hsize_t rows_per_chunk_;
    std::size_t chunks_ = 0;
    // Replaced in run before any thread starts; the initial 1 only matters if run is never called.
    std::size_t window_ = 1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Packed> done_;  // compressed chunks not yet written (an empty buffer: not ready)
    std::vector<std::unique_ptr<unsigned char[]>> spare_;  // buffers of written chunks
    std::size_t next_ = 0;                                 // the next chunk to compress
    std::size_t written_ = 0;                              // chunks written so far
    // Set by stop or by a failing worker; once set, workers take no new chunks.
    bool stop_ = false;
    std::exception_ptr failure_;
};

// Writes a 1-D (cols == 0) or 2-D array; arrays with values are chunked and compressed.
template <typename T>
void write_numbers(hid_t parent, const std::string& name, const T* values, std::size_t rows, std::size_t cols,
                   bool matrix, hid_t type = file_type<T>()) {
    const Link link = place(parent, name);
    // `matrix` chooses the rank: a 2-D space of rows by cols, or a 1-D space of rows that ignores
    // cols.
    const h5::Dataspace space = matrix ? simple_space({rows, cols}) : simple_space({rows});
    const std::size_t count = matrix ? rows * cols : rows;
    h5::PropertyList dcpl(H5Pcreate(H5P_DATASET_CREATE), "create dataset properties");
    // For a 1-D array each element is one row, so a row is one value wide.
    const std::size_t row_bytes = sizeof(T) * (matrix ? cols : 1);
    const hsize_t per_chunk = chunk_rows(rows, row_bytes);
    // Only a non-empty array is chunked: a zero dimension would make a chunk shape the library
    // refuses, so an empty array stays contiguous and uncompressed.
    if (count > 0) {
        const hsize_t chunk[2] = {per_chunk, cols};
        check(H5Pset_chunk(dcpl, matrix ? 2 : 1, chunk), "set the chunk shape of " + name);
        check(H5Pset_deflate(dcpl, kDeflateLevel), "set the compression of " + name);
    }
    const h5::Dataset dataset(
        H5Dcreate2(link.parent, link.name.c_str(), type, space, link_properties(), dcpl, H5P_DEFAULT),
        "create the dataset " + name);
    write_encoding(dataset, "array", "0.2.0");
    // An empty dataset has its shape and encoding and nothing more to write.
    if (count == 0) return;
    // `values` is read as raw bytes, so T's in-memory layout becomes the stored bytes under
    // `type`.
    ChunkCompressor(dataset, reinterpret_cast<const unsigned char*>(values), rows, row_bytes, per_chunk).run();
}

template <typename T>
void write_vector(hid_t parent, const std::string& name, const std::vector<T>& values) {
    write_numbers(parent, name, values.data(), values.size(), 0, false);
}

void write_bools(hid_t parent, const std::string& name, const std::vector<bool>& values) {
    // vector<bool> has no contiguous storage, so the flags are copied to one byte each, 0 or 1,
    // matching the boolean enum.
    const std::vector<std::int8_t> stored(values.begin(), values.end());
    const h5::Datatype type = bool_type();
    // The bytes are written under the boolean enum type rather than as plain int8.
    write_numbers(parent, name, stored.data(), stored.size(), 0, false, type.get());
}

void write_texts(hid_t parent, const std::string& name, const std::vector<std::string>& texts) {
    const Link link = place(parent, name);
    const h5::Datatype type = utf8_string_type();
    const h5::Dataspace space = simple_space({texts.size()});
    h5::PropertyList dcpl(H5Pcreate(H5P_DATASET_CREATE), "create dataset properties");
    if (!texts.empty()) {
        // The chunk size is estimated from the in-memory size of one variable-length entry, since
        // the string lengths are not known ahead.
        const hsize_t chunk = chunk_rows(texts.size(), sizeof(hvl_t));
        check(H5Pset_chunk(dcpl, 1, &chunk), "set the chunk shape of " + name);
        check(H5Pset_deflate(dcpl, kDeflateLevel), "set the compression of " + name);
    }
    const h5::Dataset dataset(
        H5Dcreate2(link.parent, link.name.c_str(), type, space, link_properties(), dcpl, H5P_DEFAULT),
        "create the dataset " + name);
    write_encoding(dataset, "string-array", "0.2.0");
    if (texts.empty()) return;
    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    for (const std::string& text : texts) pointers.push_back(c_text(text, name));
    // Written with an ordinary H5Dwrite, which converts the string pointers and runs the deflate
    // filter itself.
    check(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, pointers.data()), "write the dataset " + name);
}

template <typename T>
void write_scalar(hid_t parent, const std::string& name, T value, hid_t type = file_type<T>(),
                  hid_t memory_type = file_type<T>()) {
    const Link link = place(parent, name);
    const h5::Dataspace space(H5Screate(H5S_SCALAR), "create a scalar dataspace");
    const h5::Dataset dataset(
        H5Dcreate2(link.parent, link.name.c_str(), type, space, link_properties(), H5P_DEFAULT, H5P_DEFAULT),
        "create the dataset " + name);
    write_encoding(dataset, "numeric-scalar", "0.2.0");
    // The memory type defaults to the same little-endian file type, so the value's bytes are
    // written under the type the file declares.
    check(H5Dwrite(dataset, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value), "write the dataset " + name);
}

void write_text_scalar(hid_t parent, const std::string& name, const std::string& text) {
    const Link link = place(parent, name);
    const h5::Datatype type = utf8_string_type();
    const h5::Dataspace space(H5Screate(H5S_SCALAR), "create a scalar dataspace");
    const h5::Dataset dataset(
        H5Dcreate2(link.parent, link.name.c_str(), type, space, link_properties(), H5P_DEFAULT, H5P_DEFAULT),
        "create the dataset " + name);
    write_encoding(dataset, "string", "0.2.0");
    const char* pointer = c_text(text, name);
    // As with attributes, a variable-length string is passed as the address of its pointer.
    check(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &pointer), "write the dataset " + name);
}

// ---- elements ----

void write_categorical(hid_t parent, const std::string& name, const Categorical& column) {
    const h5::Group group = make_element_group(parent, name, "categorical", "0.2.0");
    write_bool_attribute(group, "ordered", false);
    const std::size_t n = column.categories.size();
    // The codes get the narrowest signed type whose maximum is at least the number of categories:
    // 100 categories give int8, 1000 give int16, 40000 keep the column's own codes.
    if (n <= INT8_MAX) {
        write_vector(group, "codes", std::vector<std::int8_t>(column.codes.begin(), column.codes.end()));
    } else if (n <= INT16_MAX) {
        write_vector(group, "codes", std::vector<std::int16_t>(column.codes.begin(), column.codes.end()));
    } else {
        write_vector(group, "codes", column.codes);
    }
    // Categories are written after the codes and, like them, by name inside the categorical's
    // group.
    write_texts(group, "categories", column.categories);
}

// Writes a column of a table; returns the name it is stored under, from `parent`.
std::string write_column(hid_t parent, const Column& column) {
    // The column's name is placed in the table's group, so a name with '/' nests there and the
    // column is then written under the resolved name.
    const Link link = place(parent, column.name);
    const std::string& name = link.name;
    std::visit(
        [&](const auto& data) {
            using T = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<T, TextColumn>) {
                // A text column with missing values is stored as a categorical built by
                // Categorical::from_texts; without missing values it stays a plain string array.
                if (data.has_missing())
                    write_categorical(link.parent, name, Categorical::from_texts(data));
                else
                    write_texts(link.parent, name, data.values);
            } else if constexpr (std::is_same_v<T, Categorical>) {
                write_categorical(link.parent, name, data);
            } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
                write_bools(link.parent, name, data);
            } else {
                write_vector(link.parent, name, data);
            }
        },
        column.data);
    // The path from the table's group, such as "a/b" for a nested name, is what column-order
    // lists.
    return link.path;
}

void write_frame(hid_t parent, const std::string& name, const Frame& frame) {
    const h5::Group group = make_element_group(parent, name, "dataframe", "0.2.0");
    // The index dataset is stored as "_index", so a column of that name would clash with it; the
    // check runs before anything is written to the table.
    for (const Column& column : frame.columns)
        if (column.name == "_index") throw std::invalid_argument("'_index' cannot name a column of " + name);
    // The "_index" attribute names the dataset that holds the row names.
    write_text_attribute(group, "_index", "_index");
    write_texts(group, "_index", frame.index);
    std::vector<std::string> order;
    // Columns are written in the frame's order, and column-order keeps each one's stored path.
    for (const Column& column : frame.columns) order.push_back(write_column(group, column));
    write_texts_attribute(group, "column-order", order);
}

template <typename Index, typename Pointer>
void write_csr_arrays(hid_t group, const Csr& matrix) {
    write_vector(group, "indices", std::vector<Index>(matrix.indices.begin(), matrix.indices.end()));
    write_vector(group, "indptr", std::vector<Pointer>(matrix.indptr.begin(), matrix.indptr.end()));
}

void write_csr(hid_t parent, const std::string& name, const Csr& matrix) {
    const h5::Group group = make_element_group(parent, name, "csr_matrix", "0.1.0");
    write_shape_attribute(group, matrix.rows, matrix.cols);
    std::visit([&](const auto& values) { write_vector(group, "data", values); }, matrix.data);
    // Indices and pointers switch to int64 together when either the column count or the number of
    // stored values passes the signed 32-bit range.
    const bool wide_indices = matrix.cols > static_cast<std::size_t>(INT32_MAX);
    const bool wide_pointers = matrix.nnz() > static_cast<std::size_t>(INT32_MAX);
    if (wide_indices || wide_pointers) {
        write_csr_arrays<std::int64_t, std::int64_t>(group, matrix);
    } else {
        // Column indices below 2^31 have the same bytes as unsigned and as signed 32-bit numbers.
        write_numbers(group, "indices", matrix.indices.data(), matrix.indices.size(), 0, false, H5T_STD_I32LE);
        // Pointers run from 0 to nnz, which fits int32 in this branch.
        write_vector(group, "indptr", std::vector<std::int32_t>(matrix.indptr.begin(), matrix.indptr.end()));
    }
}

void write_dense(hid_t parent, const std::string& name, const Dense& matrix) {
    // A dense matrix is a row-major 2-D array of rows by cols values of whichever element type it
    // holds.
    std::visit([&](const auto& values) { write_numbers(parent, name, values.data(), matrix.rows, matrix.cols, true); },
               matrix.values);
}

void write_uns(hid_t parent, const std::string& name, const Uns& uns);

// A list: texts as a string array, truth values, integers or numbers as an array of their kind,
// anything else (mixed kinds, nested lists and maps) as a string array of each item's JSON text.
void write_list(hid_t parent, const std::string& name, const support::List& list) {
    const auto all = [&](auto test) { return std::all_of(list.begin(), list.end(), test); };
    // The first three kinds need at least one item; an empty list fails them and passes the fourth
    // test (all_of on no items is true), so it becomes an empty float64 array.
    if (!list.empty() && all([](const support::Value& v) { return v.is_text(); })) {
        std::vector<std::string> texts;
        for (const auto& v : list) texts.push_back(v.as_text());
        write_texts(parent, name, texts);
    } else if (!list.empty() && all([](const support::Value& v) { return v.is_bool(); })) {
        std::vector<bool> flags;
        for (const auto& v : list) flags.push_back(v.as_bool());
        write_bools(parent, name, flags);
    } else if (!list.empty() && all([](const support::Value& v) { return v.is_int(); })) {
        std::vector<std::int64_t> numbers;
        for (const auto& v : list) numbers.push_back(v.as_int());
        write_vector(parent, name, numbers);
    } else if (all([](const support::Value& v) { return v.is_number(); })) {
        std::vector<double> numbers;
        for (const auto& v : list) numbers.push_back(v.as_real());
        write_vector(parent, name, numbers);
    } else {
        std::vector<std::string> texts;
        // Fallback: each item as its JSON text, so mixed or nested lists still round-trip as text.
        for (const auto& v : list) texts.push_back(support::json_dumps(v));
        write_texts(parent, name, texts);
    }
}

void write_value(hid_t parent, const std::string& name, const support::Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, support::None>) {
                // Nothing is written for None, but the key is still checked so an invalid key is
                // refused the same way as for other values.
                check_key(name);  // None is left out of the container
            } else if constexpr (std::is_same_v<T, bool>) {
                const h5::Datatype type = bool_type();
                // Both file and memory types are the boolean enum, so the int8 0 or 1 is stored as
                // it is.
                write_scalar<std::int8_t>(parent, name, v ? 1 : 0, type.get(), type.get());
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                write_scalar(parent, name, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                write_text_scalar(parent, name, v);
            } else if constexpr (std::is_same_v<T, support::List>) {
                write_list(parent, name, v);
            } else {
                // A nested map becomes a mapping group, shared with any mapping already under that
                // key, and its items are written into it one by one.
                const h5::Group group = make_mapping(parent, name);
                for (const auto& [key, item] : v) write_value(group, key, item);
            }
        },
        value.v);
}

void write_uns(hid_t parent, const std::string& name, const Uns& uns) {
    const h5::Group group = make_mapping(parent, name);
    for (const auto& [key, item] : uns.items) {
        std::visit(
            [&, &key = key](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Each item of uns goes to the writer for its kind: a plain value, a table, a
                // dense matrix, or another uns written recursively.
                if constexpr (std::is_same_v<T, support::Value>)
                    write_value(group, key, v);
                else if constexpr (std::is_same_v<T, Frame>)
                    write_frame(group, key, v);
                else if constexpr (std::is_same_v<T, Dense>)
                    write_dense(group, key, v);
                else
                    write_uns(group, key, *v);
            },
            item);
    }
}

void write_anndata(hid_t parent, const std::string& name, const AnnData& adata) {
    // X must be cells by features; a mismatch is refused before anything of this modality is
    // written.
    if (adata.X.rows != adata.n_obs() || adata.X.cols != adata.n_vars())
        throw std::logic_error("modality " + name + ": matrix shape differs from its cell and feature tables");
    const h5::Group group = make_element_group(parent, name, "anndata", "0.1.0");
    write_csr(group, "X", adata.X);
    write_frame(group, "obs", adata.obs);
    write_frame(group, "var", adata.var);
    {
        // The scope closes obsm's handle before varm is made.
        const h5::Group obsm = make_element_group(group, "obsm", "dict", "0.1.0");
        for (const auto& [key, matrix] : adata.obsm) write_dense(obsm, key, matrix);
    }
    {
        const h5::Group varm = make_element_group(group, "varm", "dict", "0.1.0");
        for (const auto& [key, matrix] : adata.varm)
            std::visit(
                [&, &key = key](const auto& m) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Csr>)
                        write_csr(varm, key, m);
                    else
                        write_dense(varm, key, m);
                },
                matrix);
    }
    // obsp, varp and layers are made as empty mappings so the modality has every group a reader
    // expects.
    make_element_group(group, "obsp", "dict", "0.1.0");
    make_element_group(group, "varp", "dict", "0.1.0");
    make_element_group(group, "layers", "dict", "0.1.0");
    write_uns(group, "uns", adata.uns);
}

// ---- refresh: the container's own tables from its modalities ----

struct AxisMap {
    std::vector<std::string> names;                    // the container's rows along the axis
    std::vector<std::vector<std::uint32_t>> position;  // per modality: 1-based row there, 0 when absent
};

// Cells of all modalities in order of first appearance. Example: rna ["a","b"] and atac ["b","c"]
// give ["a","b","c"], with positions rna [1,2,0] and atac [0,1,2].
AxisMap union_of_cells(const MuData& mdata) {
    AxisMap map;
    std::unordered_map<std::string, std::size_t> row_of;
    for (const auto& [key, adata] : mdata.mod)
        for (const std::string& cell : adata.obs.index)
            if (row_of.emplace(cell, map.names.size()).second) map.names.push_back(cell);
    for (const auto& [key, adata] : mdata.mod) {
        std::vector<std::uint32_t> position(map.names.size(), 0);
        // Going from the last row to the first leaves the smallest index in place, so a name
        // repeated within a modality maps to its first row: ["c1","c2","c1"] gives c1 position 1.
        for (std::size_t i = adata.n_obs(); i-- > 0;) position[row_of.at(adata.obs.index[i])] = i + 1;
        map.position.push_back(std::move(position));
    }
    return map;
}

// Features are concatenated, not merged: each modality keeps its own block, and a name shared by
// two modalities appears twice.
AxisMap concatenated_features(const MuData& mdata) {
    AxisMap map;
    for (const auto& [key, adata] : mdata.mod)
        map.names.insert(map.names.end(), adata.var.index.begin(), adata.var.index.end());
    std::size_t offset = 0;
    for (const auto& [key, adata] : mdata.mod) {
        std::vector<std::uint32_t> position(map.names.size(), 0);
        // Example: rna with 3 features and atac with 2 give rna [1,2,3,0,0] and atac [0,0,0,1,2].
        for (std::size_t i = 0; i < adata.n_vars(); ++i) position[offset + i] = i + 1;
        offset += adata.n_vars();
        map.position.push_back(std::move(position));
    }
    return map;
}

void write_axis(hid_t root, const MuData& mdata, const AxisMap& map, const char* table, const char* membership) {
    // The axis table holds only the row names, with no columns.
    write_frame(root, table, Frame{map.names, {}});
    const h5::Group member = make_element_group(root, membership, "dict", "0.1.0");
    for (std::size_t m = 0; m < mdata.mod.size(); ++m) {
        std::vector<bool> present;
        // Membership is true wherever the modality has a row for that name.
        for (std::uint32_t p : map.position[m]) present.push_back(p != 0);
        write_bools(member, mdata.mod[m].first, present);
    }
}

void write_axis_maps(hid_t root, const MuData& mdata, const AxisMap& map, const char* positions) {
    const h5::Group group = make_element_group(root, positions, "dict", "0.1.0");
    // The 1-based positions are stored as uint32 arrays, one per modality, named by the modality's
    // key.
    for (std::size_t m = 0; m < mdata.mod.size(); ++m) write_vector(group, mdata.mod[m].first, map.position[m]);
}

std::string userblock_text() {
    // The text placed in the userblock, before the HDF5 data.
    return std::string("MuData (format-version=0.1.0;creator=") + kCreator + ";creator-version=" + kCreatorVersion +
           ")";
}

void write_file(const MuData& mdata, const std::string& path) {
    h5::PropertyList fcpl(H5Pcreate(H5P_FILE_CREATE), "create file properties");
    // Reserving the block makes the library start its data at byte 512; write_userblock fills that
    // block after the file is closed.
    check(H5Pset_userblock(fcpl, kUserblockSize), "reserve the userblock");
    check(H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED), "track creation order");
    // H5F_ACC_TRUNC replaces whatever is already at `path`.
    h5::File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT), "create " + path);
    {
        // The scope closes the root group and every handle made inside it before the file is
        // closed.
        const h5::Group root(H5Gopen2(file, "/", H5P_DEFAULT), "open the root group");
        write_text_attribute(root, "encoding-type", "MuData");
        write_text_attribute(root, "encoding-version", "0.1.0");
        write_text_attribute(root, "encoder", kCreator);
        write_text_attribute(root, "encoder-version", kCreatorVersion);
        // Both axis maps are computed once, because the axis tables, membership flags and position
        // maps all use them.
        const AxisMap cells = union_of_cells(mdata);
        const AxisMap features = concatenated_features(mdata);
        write_axis(root, mdata, cells, "obs", "obsm");
        write_axis(root, mdata, features, "var", "varm");
        make_element_group(root, "obsp", "dict", "0.1.0");
        make_element_group(root, "varp", "dict", "0.1.0");
        write_axis_maps(root, mdata, cells, "obsmap");
        write_axis_maps(root, mdata, features, "varmap");
        write_uns(root, "uns", mdata.uns);
        // Modalities are written last, in mdata.mod's order, which mod-order keeps.
        const h5::Group mod = make_element_group(root, "mod", "dict", "0.1.0");
        std::vector<std::string> order;
        for (const auto& [key, adata] : mdata.mod) {
            write_anndata(mod, key, adata);
            order.push_back(key);
        }
        write_texts_attribute(mod, "mod-order", order);
    }
    // The close is checked, since the final flush to disk happens here.
    file.close("write " + path);
}

void write_userblock(const std::string& path) {
    std::string block = userblock_text();
    // Padded with NUL bytes to exactly the reserved size, so the write covers the whole block.
    block.resize(kUserblockSize, '\0');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + support::errno_text(errno));
    // Written at offset 0 only after the HDF5 file is closed, so the library does not write over
    // it.
    const ssize_t written = ::pwrite(fd, block.data(), block.size(), 0);
    // errno is saved before close, which could change it.
    const int err = errno;
    const bool closed = ::close(fd) == 0;
    // A short write and a failed close are both reported as failures.
    if (written != static_cast<ssize_t>(block.size()) || !closed)
        throw std::runtime_error("cannot write the userblock of " + path + ": " + support::errno_text(err));
}

}  // namespace

void write_h5mu(const MuData& mdata, const std::string& path) {
    // A file whose last flush failed (a full disk) stays open in the library, whose own clean-up at
    // exit would then crash on it; every file is closed here, so that clean-up is left out.
    H5dont_atexit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors come back as exceptions with the stack
    // A stop signal removes the temporary too (see interruption::handleStopSignals), whenever it comes.
    std::optional<support::AtomicFile> out;
    interruption::PartialOutputs partial;
    // The temporary file is made inside the registration, so it is known for removal from the
    // moment it exists.
    partial.addCreated([&] { return out.emplace(path).temp_path(); });
    ::close(out->release_fd());
    // Both writes go to the temporary path; if either throws, commit is never reached.
    write_file(mdata, out->temp_path());
    write_userblock(out->temp_path());
    // commit runs only after both the HDF5 data and the userblock are written, and complete is
    // called only after commit.
    out->commit();
    partial.complete();
}

}  // namespace omnibundle
