#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dna_code_detail {

// 3-bit value of every byte: A 0, C 1, G 2, T 3, anything else (N, lower case) 4.
inline constexpr std::array<uint8_t, 256> BASE_VALUES = [] {
    std::array<uint8_t, 256> values{};
    values.fill(4);
    values[static_cast<unsigned char>('A')] = 0;
    values[static_cast<unsigned char>('C')] = 1;
    values[static_cast<unsigned char>('G')] = 2;
    values[static_cast<unsigned char>('T')] = 3;
    return values;
}();

}  // namespace dna_code_detail

// 64-bit code of a base sequence: the text length in the low 6 bits, above it 3 bits per
// character with the first character highest. Texts of up to 19 characters over A, C, G and T
// get distinct codes; longer texts lose the bits of their leading characters, and all bytes
// other than A, C, G and T share one value.
inline uint64_t encodeDNAStr(std::string_view text) {
    uint64_t code = 0;
    for (const char c : text) {
        code = (code << 3) | dna_code_detail::BASE_VALUES[static_cast<unsigned char>(c)];
    }
    return (code << 6) | static_cast<uint64_t>(text.size());
}
