#pragma once

#include <cstdint>
#include <string>

// Number text in files, read and written the same way whatever the process locale (a decimal
// comma locale must not change what "0.55" means, nor write "0,55" into a file). Only a progress
// line may group digits as the user's locale says.

// Like std::stoul in base 10: leading blanks, an optional sign, digits up to the first other
// character; std::invalid_argument("stoul") without digits, std::out_of_range("stoul") beyond 64 bits.
unsigned long parseUnsignedText(const std::string& text);

// Like std::stod in the "C" locale; std::invalid_argument("stod") / std::out_of_range("stod").
double parseRealText(const std::string& text);

// Like strtoul in base 10 with no error test: leading digits (after blanks and a sign), else 0.
unsigned long parseLeadingUnsigned(const std::string& text);

// Like strtod / strtold in the "C" locale: the longest leading real of `text` (0 when none);
// `end`, when given, receives the first character not read.
double parseLeadingReal(const char* text, char** end = nullptr);
long double parseLeadingLongReal(const char* text, char** end = nullptr);

// Fixed-point text with `precision` decimals, as printf "%.*f" prints in the "C" locale.
std::string fixedText(double value, int precision);
// Scientific text with `precision` decimals, as printf "%.*Le" prints in the "C" locale.
std::string scientificText(long double value, int precision);
