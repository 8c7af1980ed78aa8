#pragma once

#include <cstdint>
#include <string>

// Number parsing that does not depend on the process locale (a decimal comma locale must not
// change what "0.55" means).

// Like std::stoul in base 10: leading blanks, an optional sign, digits up to the first other
// character; std::invalid_argument("stoul") without digits, std::out_of_range("stoul") beyond 64 bits.
unsigned long parseUnsignedText(const std::string& text);

// Like std::stod in the "C" locale; std::invalid_argument("stod") / std::out_of_range("stod").
double parseRealText(const std::string& text);

// Like strtoul in base 10 with no error test: leading digits (after blanks and a sign), else 0.
unsigned long parseLeadingUnsigned(const std::string& text);
