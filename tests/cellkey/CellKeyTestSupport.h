#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "Annotator.h"
#include "BeadReadSimulator.h"
#include "CellLabelLists.h"

namespace cellkey_test {

// `count` labels spread evenly over each real list of the edition: small enough to build tables in
// milliseconds, and keeping the distance rules of the lists (the sorted version-B lists put similar labels
// next to each other, so taking their first labels would make an unusually dense set).
inline std::array<std::vector<std::string>, 3> smallLists(const std::string& edition, size_t count = 10) {
    const CellLabelVersion version = edition == "NovaV2" ? CellLabelVersion::B : CellLabelVersion::A;
    std::array<std::vector<std::string>, 3> lists;
    for (unsigned part = 0; part < 3; ++part) {
        const auto& full = cellLabelList(version, part + 1);
        const size_t stride = version == CellLabelVersion::B ? full.size() / count : 1;
        for (size_t k = 0; k < count; ++k) lists[part].push_back(full.at(k * stride));
    }
    return lists;
}

inline std::unique_ptr<Annotator> smallAnnotator(const std::string& edition, AssayType assay = AssayType::WTA,
                                                 size_t threads = 3, size_t count = 10) {
    return std::make_unique<Annotator>(BeadSettings(edition, "Forward", true, smallLists(edition, count)), assay,
                                       threads);
}

inline simulate::BeadLayout smallLayout(const std::string& edition, size_t count = 10) {
    return simulate::BeadLayout::forEdition(edition, smallLists(edition, count));
}

inline ReadPairQueueElement pairWithR1(const std::string& r1, const std::string& name = "read1 1:N:0:1") {
    ReadPairQueueElement element;
    element.r1_sequence = r1;
    element.r2_name = name;
    element.r2_sequence = "ACGT";
    return element;
}

}  // namespace cellkey_test
