/*
 * Converts a SplitTask to bytes and back for passing it between processes. append_task() writes
 * the header numbers, the chain type and the read count, then each read's label and three texts.
 * decode_task() reads the same fields in the same order through Reader, which rejects a message
 * that ends early, claims an impossible count or has bytes left.
 */
#include <cstring>
#include <stdexcept>

#include "clonefold/Clonefold.h"

// Byte form of a split task: every number little-endian as the host writes it (both ends are
// processes of one run on one machine), every text as a 32-bit length and its bytes.
namespace clonefold {

namespace {

template <typename T>
void put_number(std::string& out, T value) {
    // Copies the value's in-memory bytes; the decoder reads them back with the same types in the
    // same order.
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void put_text(std::string& out, std::string_view text) {
    // Texts longer than a 32-bit length can hold are refused rather than written with a truncated
    // length.
    if (text.size() > UINT32_MAX) throw std::length_error("A field of a split task is longer than 4 GiB");
    put_number(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    template <typename T>
    T number() {
        T value;
        std::memcpy(&value, take(sizeof(T)).data(), sizeof(T));
        return value;
    }
    std::string_view text() { return take(number<std::uint32_t>()); }
    // True only when every byte has been taken.
    bool done() const { return at_ == bytes_.size(); }

private:
    std::string_view take(std::size_t length) {
        // Compared against the remaining size, so a huge length cannot overflow the position.
        if (bytes_.size() - at_ < length) throw std::runtime_error("Malformed split task: message ends early");
        const std::string_view piece = bytes_.substr(at_, length);
        at_ += length;
        return piece;
    }
    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace

std::string encode_task(const SplitTask& task) {
    std::string out;
    append_task(out, task);
    return out;
}

void append_task(std::string& out, const SplitTask& task) {
    // Reserves once for the whole message: 20 fixed bytes per read (an 8-byte label and three
    // 4-byte lengths) plus its texts, and a 32-byte allowance for the header's numbers and the
    // chain type's length.
    std::size_t size = 32 + task.chain_type.size();
    for (const SplitRead& read : task.reads)
        size += 20 + read.corrected_umi.size() + read.seq.size() + read.qual.size();
    out.reserve(out.size() + size);
    put_number(out, static_cast<std::uint8_t>(task.is_single_read));
    put_number(out, static_cast<std::uint8_t>(task.append));
    put_number(out, task.cell_index);
    put_number(out, task.curr_split);
    put_text(out, task.chain_type);
    put_number(out, static_cast<std::uint64_t>(task.reads.size()));
    for (const SplitRead& read : task.reads) {
        put_number(out, read.label);
        put_text(out, read.corrected_umi);
        put_text(out, read.seq);
        put_text(out, read.qual);
    }
}

SplitTask decode_task(std::string_view bytes) {
    Reader in(bytes);
    SplitTask task;
    task.is_single_read = in.number<std::uint8_t>() != 0;
    task.append = in.number<std::uint8_t>() != 0;
    task.cell_index = in.number<std::uint32_t>();
    task.curr_split = in.number<std::uint32_t>();
    task.chain_type = in.text();
    const auto count = in.number<std::uint64_t>();
    // Each read takes at least 20 bytes, so a count above the message length cannot be valid;
    // refusing it before resize keeps a corrupt count from allocating a huge vector.
    if (count > bytes.size()) throw std::runtime_error("Malformed split task: impossible read count");
    task.reads.resize(count);
    for (SplitRead& read : task.reads) {
        read.label = in.number<std::uint64_t>();
        read.corrected_umi = in.text();
        read.seq = in.text();
        read.qual = in.text();
    }
    // Trailing bytes mean the layout read does not match the one written, so the message is
    // refused.
    if (!in.done()) throw std::runtime_error("Malformed split task: bytes left over");
    return task;
}

}  // namespace clonefold
