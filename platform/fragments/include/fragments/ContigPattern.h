#pragma once

#include <memory>
#include <string>

namespace fragments {

// A regular expression in the dynamic language's syntax (PCRE2), matched at the start of a text
// but not necessarily to its end.
class ContigPattern {
public:
    // Throws std::invalid_argument naming the pattern and the fault.
    explicit ContigPattern(const std::string& pattern);
    ~ContigPattern();
    ContigPattern(const ContigPattern&) = delete;
    ContigPattern& operator=(const ContigPattern&) = delete;

    bool matches_start(const std::string& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fragments
