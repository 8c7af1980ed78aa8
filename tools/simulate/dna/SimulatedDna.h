#pragma once

#include <string>

namespace simulate {

// Complement of one upper-case base; anything else becomes N.
inline char complementBase(char base) {
    switch (base) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        default: return 'N';
    }
}

inline std::string reverseComplement(const std::string& bases) {
    std::string out(bases.rbegin(), bases.rend());
    for (char& base : out) base = complementBase(base);
    return out;
}

}  // namespace simulate
