// Compiles a PCRE2 pattern once and tests texts against it, anchored at their start, so a match
// need not reach the text's end. The compiled code lives in the hidden Impl and is freed with it.
// Each test allocates and frees its own match data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "fragments/ContigPattern.h"

#include <pcre2.h>

#include <stdexcept>

namespace fragments {

struct ContigPattern::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

ContigPattern::ContigPattern(const std::string& pattern) : impl_(std::make_unique<Impl>()) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error_code,
                                &error_offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof(message));
        throw std::invalid_argument("invalid contig pattern '" + pattern + "' at offset " +
                                    std::to_string(error_offset) + ": " + reinterpret_cast<const char*>(message));
    }
}

ContigPattern::~ContigPattern() = default;

bool ContigPattern::matches_start(const std::string& text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
    // PCRE2_ANCHORED allows a match only at offset 0: pattern "chr" matches "chr1" but not
    // "Un_chr1".
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_ANCHORED,
                               data.get(), nullptr);
    // Zero still means a match; it only says the match data held too few slots.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Any other negative code, such as a hit match limit, is a failure, not a non-match.
    throw std::runtime_error("matching the contig pattern against '" + text + "' failed (PCRE2 error " +
                             std::to_string(rc) + ")");
}

}  // namespace fragments
