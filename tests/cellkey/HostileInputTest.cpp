// Reads and intermediate texts that no bead writes: cut short, full of N, lower case, of odd length, with
// bytes outside the alphabet. The passes must leave them uncalled or call them, never read outside a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "CellKeyTestSupport.h"
#include "CohortTestSupport.h"
#include "JsonValue.h"

namespace {

// The hostile text serves as both R1 and index read, with top quality 'I' at every base and a
// fixed four-base R2.
simulate::SimulatedRead hostileRead(const std::string& name, const std::string& r1) {
    simulate::SimulatedRead read;
    read.name = name;
    read.r1 = r1;
    read.r1Quality.assign(r1.size(), 'I');
    read.r2 = "ACGT";
    read.r2Quality = "IIII";
    read.index = r1;
    return read;
}

// A small cohort that gives the error model something to fit, then the hostile reads.
std::vector<simulate::SimulatedRead> cohortWithHostileReads(const std::string& edition) {
    simulate::CohortOptions options;
    options.edition = edition;
    options.labelLists = cellkey_test::smallLists(edition);
    options.cells = 40;
    options.minReadsPerCell = 40;
    options.maxReadsPerCell = 80;
    options.substitutionRate = 0.02;
    options.indelRate = 0.01;
    options.nRate = 0.005;
    options.seed = 11;
    std::vector<simulate::SimulatedRead> reads = simulate::simulateCohort(options);
    const size_t cohortSize = reads.size();

    std::vector<std::string> texts = {
        "", "A", "N", std::string(75, 'N'), std::string(3, '\xff'), std::string(40, '\0')};
    std::mt19937 generator(5);
    for (size_t r = 0; r < 40; ++r) {
        std::string r1 = reads[r].r1;
        // Every shorter prefix, odd lengths included.
        for (size_t length = 0; length < r1.size(); length += 1 + r % 3) texts.push_back(r1.substr(0, length));
        std::string lower = r1;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
        texts.push_back(lower);
        std::string noisy = r1;
        // Six positions, possibly repeated, get one of N, n, '.', '-' or the byte 0x80.
        for (size_t k = 0; k < 6; ++k) noisy[generator() % noisy.size()] = "Nn.-\x80"[generator() % 5];
        texts.push_back(noisy);
        // A doubled read is longer than any layout expects.
        texts.push_back(r1 + r1);
    }
    // Names follow the order of texts, so hostile0 is the empty text and hostile1 is "A".
    for (size_t t = 0; t < texts.size(); ++t) reads.push_back(hostileRead("hostile" + std::to_string(t), texts[t]));
    EXPECT_GT(reads.size(), cohortSize);
    return reads;
}

}  // namespace

// Each edition and assay gets a fresh annotator and its own cohort. Every code must stay at most
// 4, and the empty and one-base reads must end with code 4.
TEST(HostileInput, ReadsOfEveryShapeGoThroughTheThreePasses) {
    for (const std::string edition : {"V1", "Nova"}) {
        for (const AssayType assay : {AssayType::WTA, AssayType::ATAC}) {
            auto annotator = cellkey_test::smallAnnotator(edition, assay);
            const auto reads = cohortWithHostileReads(edition);
            const auto outcomes = cellkey_test::runPasses(*annotator, reads, 2, 7);
            for (const auto& [name, outcome] : outcomes) {
                EXPECT_LE(outcome.code, 4u) << name;
                if (name == "hostile0" || name == "hostile1") {
                    EXPECT_EQ(outcome.code, 4u) << edition << " " << name;
                }
            }
        }
    }
}

// Texts are taken only after runPasses has fitted the annotator's tables, so the pass-3 calls
// below run on a fitted model.
TEST(HostileInput, DamagedIntermediateTextsAreRefusedOrRead) {
    auto annotator = cellkey_test::smallAnnotator("Nova");
    const auto reads = cohortWithHostileReads("Nova");
    cellkey_test::runPasses(*annotator, reads, 1, 3);

    // Intermediate texts that pass 2 wrote for some cohort reads, each with its read.
    std::vector<std::pair<std::string, std::string>> texts;
    CellKeyStatistics statistics = annotator->makeStatistics();
    for (const auto& read : reads) {
        ReadPairQueueElement element = cellkey_test::pairWithR1(read.r1, read.name);
        // A code of 3 from pass 2 means the name now carries the intermediate text ahead of the
        // first '|'; that prefix is kept with the read it came from. Up to 12 texts are gathered.
        if (annotator->getCellLabelAndUMI(element, 2, statistics, false) != 3) continue;
        texts.emplace_back(element.r2_name.substr(0, element.r2_name.find('|')), read.r1);
        if (texts.size() == 12) break;
    }
    ASSERT_FALSE(texts.empty());

    const std::string& r1 = texts.front().second;
    std::vector<std::pair<std::string, std::string>> damaged;
    // The hand-made texts have the wrong JSON kind at the top level, or numbers at the edge of
    // double range or below the 32-bit signed minimum.
    for (const char* text : {"[]", "1", "\"x\"", "{\"c\":{\"c1\":{\"0\":{\"0\":[[1e308,0]]}}}}",
                             "{\"c\":{\"c1\":{\"0\":{\"0\":[[1,-1e308]]}}}}", "{\"a\":{\"a1\":{\"-2147483649\":[0]}}}",
                             "{\"p\":{\"0\":[1e300]},\"c\":{\"c1\":{\"0\":{\"0\":[[2,0,1e30,1,0]]}}}}"}) {
        damaged.emplace_back(text, r1);
    }
    for (const auto& [text, read] : texts) {
        // Each text is cut at every third character starting with the empty cut.
        for (size_t cut = 0; cut < text.size(); cut += 3) damaged.emplace_back(text.substr(0, cut), read);
        for (size_t at = 0; at < text.size(); ++at) {
            if (!std::isdigit(static_cast<unsigned char>(text[at]))) continue;
            // Every digit in turn is replaced by another digit, a negative number, 2^64 − 1, 2^32,
            // a fraction or a boolean.
            for (const char* replacement : {"9", "0", "-1", "18446744073709551615", "4294967296", "2.5", "true"}) {
                damaged.emplace_back(text.substr(0, at) + replacement + text.substr(at + 1), read);
            }
        }
    }
    size_t read = 0, called = 0;
    for (const auto& [text, cellLabelRead] : damaged) {
        // A fresh caller per text keeps members from one attempt out of the next. Refused texts
        // are skipped, and a call from an accepted text must still name an insert below 4 and a
        // linker combination below 2.
        CellKeyCaller caller(*annotator);
        try {
            caller.setFromIntermediateJSON(text);
        } catch (const std::exception&) {
            continue;
        }
        ++read;
        caller.callCellKeysWithErrorCorrection(cellLabelRead);
        if (caller._is_cell_key_called) {
            ++called;
            EXPECT_LT(caller._insert_index, 4u) << text;
            EXPECT_LT(caller._linker_combination_index, 2u) << text;
        }
    }
    EXPECT_GT(read, 0u);
    EXPECT_GT(called, 0u);
}
