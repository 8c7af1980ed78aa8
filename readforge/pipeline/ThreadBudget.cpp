/*
 * Splits one library's thread budget among bgzf, reader, annotation, alignment and output
 * compression. Counts given in the configuration take precedence: a reader/annotation total or
 * pair, an alignment-plus-compression total, or separate alignment and compression counts, with
 * the rest derived from config.threads. With none given, V1 beads without VDJ or STARlong split by
 * cost, and the others by a logistic share curve. Reader and annotation, and alignment when
 * performed, end with at least one thread each.
 */
#include "ThreadBudget.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Constants.h"

namespace {

using LogisticTable = std::array<double, 5>;  // x0, y0, x1, y1, yInf
const LogisticTable LOGISTIC_NON_VDJ = {15, 0.4, 35, 0.3714, 0.2105};
const LogisticTable LOGISTIC_VDJ = {15, 0.4, 35, 0.2857, 0.2211};

// The curve passes through (x0, y0) and (x1, y1) and approaches yInf as x grows when y1 < y0, as
// in both tables. At x = x0 the exponent is 0, giving yInf + (y0 − yInf) = y0.
double logisticShare(const LogisticTable& t, double x) {
    const double a = 2.0 * (t[1] - t[4]);
    const double c = std::log(a / (t[3] - t[4]) - 1.0);
    return t[4] + a / (1.0 + std::exp(c * (x - t[0]) / (t[2] - t[0])));
}

// Unsigned difference that stops at 0 instead of wrapping.
unsigned long minus(unsigned long a, unsigned long b) { return a > b ? a - b : 0; }

// Alignment and output-compression threads out of `available` threads.
void splitAlignment(unsigned long available, bool compress, unsigned long& alignment, unsigned long& compression) {
    // e.g. available 20 with compression gives min(20/10 + 1, 4) = 3 compression and 17 alignment.
    // Available 0 still gives 1 and 1 because of the max with 2.
    if (compress) {
        compression = std::min(available / 10 + 1, 4UL);
        alignment = minus(std::max(available, 2UL), compression);
    } else {
        alignment = available;
        compression = 0;
    }
}

// Split of V1 runs by measured cost: STAR needs about twice the CPU of the annotation for the same
// reads, so of the `available` threads less the output compression and the reader thread, one third
// goes to annotation and two thirds to STAR. Every busy thread is counted, so that the stages never
// run more threads than the budget.
void splitByCost(unsigned long available, bool compress, unsigned long& annotation, unsigned long& alignment,
                 unsigned long& compression) {
    // e.g. available 32 gives compression 4, work 32 − 5 = 27, annotation round(9) = 9 and
    // alignment 18.
    compression = compress ? std::min(available / 10 + 1, 4UL) : 0;
    const unsigned long work = minus(available, compression + 1);
    annotation = std::max(static_cast<unsigned long>(std::round(static_cast<double>(work) / 3.0)), 1UL);
    alignment = minus(work, annotation);
}

}  // namespace

void setReadforgeThreads(unsigned long& bgzf, unsigned long& reader, unsigned long& annotation,
                         unsigned long& alignment, unsigned long& compression, const ReadforgeConfiguration& config,
                         const std::string& beadVersion, unsigned long filePairs, Logger& logger) {
    const unsigned long T = config.threads;
    // bgzf defaults to 1 and is subtracted from the total before the automatic split.
    bgzf = config.bgzfThreads != 0 ? config.bgzfThreads : 1;
    reader = annotation = alignment = compression = 0;
    unsigned long S = 0;
    // The count includes the reader, so 8 gives 1 reader and 7 annotation; S records the threads
    // taken by reading and annotation.
    if (config.readerAnnotationThreads != 0) {
        reader = 1;
        annotation = config.readerAnnotationThreads - 1;
        S = config.readerAnnotationThreads;
    } else if (config.readerThreads != 0 && config.annotationThreads != 0) {
        // Reader threads are capped at the number of file pairs.
        reader = std::min(config.readerThreads, filePairs);
        annotation = config.annotationThreads;
        S = std::max(reader + annotation, 1UL);
    }
    const bool alignmentGiven = config.alignmentCompressionThreads != 0 || config.alignmentThreads != 0;

    if (S == 0 && !alignmentGiven) {
        // Automatic split between reading/annotation and alignment.
        const unsigned long x = minus(T, bgzf);
        const bool curveVdj = config.isVDJ || config.useSTARLong;
        reader = 1;
        if (!curveVdj && beadVersion == STRING_BEAD_VERSION_V1) {
            splitByCost(x, config.compressAlignment, annotation, alignment, compression);
        } else {
            unsigned long N;
            // Up to 15 threads, 40% (truncated) goes to reader plus annotation; e.g. T = 16 and
            // bgzf 1 give x = 15, N = 6, annotation 5, and the other 9 become 8 alignment and 1
            // compression. Beyond 15 the logistic share applies; at x = 35 without VDJ, N =
            // round(35 × 0.3714) = 13.
            if (x <= 15) {
                N = static_cast<unsigned long>(0.4 * static_cast<double>(x));
            } else {
                const double share = logisticShare(curveVdj ? LOGISTIC_VDJ : LOGISTIC_NON_VDJ, static_cast<double>(x));
                N = static_cast<unsigned long>(std::round(static_cast<double>(x) * share));
            }
            annotation = minus(N, 1);
            splitAlignment(minus(x, N), config.compressAlignment, alignment, compression);
        }
        // Caps annotation at 32 and scales alignment by the same ratio; e.g. 40 annotation and 80
        // alignment become 32 and 64.
        if (annotation > 32) {
            logger.info("Annotation threads maximum is 32.  Scaling alignment threads to match.");
            alignment =
                static_cast<unsigned long>(static_cast<double>(alignment) / static_cast<double>(annotation) * 32.0);
            annotation = 32;
            if (alignment == 0) {
                alignment = 1;
            }
        }
    } else if (config.alignmentCompressionThreads != 0) {
        const unsigned long AC = config.alignmentCompressionThreads;
        if (config.compressAlignment) {
            compression = std::min(AC / 10 + 1, 4UL);
            alignment = minus(std::max(AC, 2UL), compression);
        } else {
            alignment = AC;
            compression = 0;
        }
        // Only when no reader/annotation count was given: annotation takes what is left after
        // reader, bgzf and AC, or 1 when AC alone uses up the total.
        if (S == 0) {
            reader = 1;
            annotation = T > AC ? minus(T, 1 + bgzf + AC) : 1;
        }
    } else if (config.alignmentThreads != 0) {
        alignment = config.alignmentThreads;
        compression = config.alignedCompressionThreads;
        const unsigned long U = std::max(config.alignmentThreads + config.alignedCompressionThreads, 1UL);
        if (S == 0) {
            reader = 1;
            annotation = T > U ? minus(T, 1 + bgzf + U) : 1;
        }
    } else if (config.performAlignment) {
        // With only reader/annotation given, alignment gets what remains after bgzf and S. When S
        // uses up T, the fallback is 1 alignment thread and 1 compression thread.
        if (T > S) {
            splitAlignment(minus(T, bgzf + S), config.compressAlignment, alignment, compression);
        } else {
            alignment = 1;
            compression = config.compressAlignment ? 1 : 0;
        }
    }

    // Budgets that leave a stage without threads cannot run: give it one and say so.
    auto atLeastOne = [&logger](unsigned long& count, const char* stage) {
        if (count == 0) {
            logger.warning("The thread budget leaves no %s thread; using 1.", stage);
            count = 1;
        }
    };
    atLeastOne(reader, "reader");
    atLeastOne(annotation, "annotation");
    // Without alignment the alignment count may stay 0.
    if (config.performAlignment) {
        atLeastOne(alignment, "alignment");
    }
}
