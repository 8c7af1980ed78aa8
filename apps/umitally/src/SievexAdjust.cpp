/*
 * Decides whether Sievex correction runs, applies its read cut-off to Mendix read counts and
 * computes rounded sequencing depth.
 */
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "umitally/Umitally.h"

namespace umitally {

support::Dict process_sievex(const noisefloor::ValidCounters& mi_reads, bool sampletag_reads, bool sievex_correct,
                             const std::string& name, const std::string& suffix, const std::string& curr_biop,
                             const noisefloor::FigureSink& draw) {
    // Otherwise the result is status "not_applicable" with a minimum depth of 0.
    if (sievex_applies(sampletag_reads, sievex_correct))
        return noisefloor::si_error_correction(mi_reads, name, suffix, curr_biop, 4, draw);
    return support::Dict{{"status", "not_applicable"}, {"minDepth", 0}};
}

bool sievex_applies(bool sampletag_reads, bool sievex_correct) { return sievex_correct && !sampletag_reads; }

std::int64_t sievex_adjust(const support::Value& cutoff, std::int64_t mendix_read_count) {
    // An integer cut-off is compared as an integer, a real one as a double: with cut-off 2.5, a
    // count of 2 becomes 0 and 3 stays 3.
    const bool below = cutoff.is_int() ? mendix_read_count < cutoff.as_int()
                                       : static_cast<double>(mendix_read_count) < cutoff.as_real();
    return below ? 0 : mendix_read_count;
}

double seq_depth(std::int64_t reads, std::int64_t molecules, const std::string& what) {
    if (molecules == 0) {
        support::log::warning(what + " has no molecule: its sequencing depth is written as 0.0");
        return 0.0;
    }
    // Two decimal places: 10 reads over 3 molecules gives 3.33.
    return support::py_round(static_cast<double>(reads) / static_cast<double>(molecules), 2);
}

}  // namespace umitally
