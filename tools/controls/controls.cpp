// Writes the synthetic control FASTA files that the steps add to a run's reference: the sample
// tags of each shipped version and the VDJ constant regions, from a fixed seed; the checked-in
// files are this program's output:
//
//     controls steplib/support/controls
//
// The PhiX control (phix.fasta) is the real phiX174 genome (GenBank J02482.1, 5,386 bases), checked
// in as it is: this program never writes it, so that spike-in reads align to it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "CommandHelp.h"
#include "SimRandom.h"

namespace {

constexpr uint64_t kSeed = 20261213;
constexpr std::size_t kLineWidth = 60;
constexpr std::size_t kPhixLength = 5386;
constexpr std::size_t kSampleTagLength = 150;
constexpr std::size_t kConstantRegionLength = 420;

struct Record {
    std::string id;
    std::string seq;
};

struct Control {
    std::string name;
    std::vector<Record> records;
};

std::vector<Record> sample_tags(simulate::SimRandom& random) {
    std::vector<Record> records;
    for (int i = 1; i <= 12; ++i) {
        char id[32];
        std::snprintf(id, sizeof(id), "Tag_%02d|stAbO", i);
        records.push_back({id, random.bases(kSampleTagLength)});
    }
    return records;
}

std::vector<Record> constant_regions(simulate::SimRandom& random, const std::vector<std::string>& ids) {
    std::vector<Record> records;
    for (const auto& id : ids) records.push_back({id, random.bases(kConstantRegionLength)});
    return records;
}

std::vector<Control> make_controls() {
    simulate::SimRandom random(kSeed);
    std::vector<Control> controls;
    // The draw that once made a synthetic PhiX keeps the synthetic files as they were shipped.
    random.bases(kPhixLength);
    controls.push_back({"hs", sample_tags(random)});
    controls.push_back({"mm", sample_tags(random)});
    controls.push_back(
        {"vdj-human-tcr", constant_regions(random, {"TRAC|TRA_TVDJ", "TRBC1|TRB_TVDJ", "TRBC2|TRB_TVDJ",
                                                    "TRDC|TRD_TVDJ", "TRGC1|TRG_TVDJ", "TRGC2|TRG_TVDJ"})});
    controls.push_back({"vdj-human-bcr",
                        constant_regions(random, {"IGHM|IGH_BVDJ", "IGHD|IGH_BVDJ", "IGHG1|IGH_BVDJ", "IGHG2|IGH_BVDJ",
                                                  "IGHG3|IGH_BVDJ", "IGHG4|IGH_BVDJ", "IGHA1|IGH_BVDJ",
                                                  "IGHA2|IGH_BVDJ", "IGHE|IGH_BVDJ", "IGKC|IGK_BVDJ", "IGLC1|IGL_BVDJ",
                                                  "IGLC2|IGL_BVDJ", "IGLC3|IGL_BVDJ", "IGLC7|IGL_BVDJ"})});
    controls.push_back(
        {"vdj-mouse-tcr", constant_regions(random, {"Trac|TRA_TVDJ", "Trbc1|TRB_TVDJ", "Trbc2|TRB_TVDJ",
                                                    "Trdc|TRD_TVDJ", "Trgc1|TRG_TVDJ", "Trgc2|TRG_TVDJ"})});
    controls.push_back(
        {"vdj-mouse-bcr",
         constant_regions(random, {"Ighm|IGH_BVDJ", "Ighd|IGH_BVDJ", "Ighg1|IGH_BVDJ", "Ighg2b|IGH_BVDJ",
                                   "Ighg2c|IGH_BVDJ", "Ighg3|IGH_BVDJ", "Igha|IGH_BVDJ", "Ighe|IGH_BVDJ",
                                   "Igkc|IGK_BVDJ", "Iglc1|IGL_BVDJ", "Iglc2|IGL_BVDJ", "Iglc3|IGL_BVDJ"})});
    return controls;
}

// Every sequence distinct across all files, every id distinct within its file.
void check_distinct(const std::vector<Control>& controls) {
    std::set<std::string> seqs;
    for (const auto& control : controls) {
        std::set<std::string> ids;
        for (const auto& record : control.records)
            if (!ids.insert(record.id).second || !seqs.insert(record.seq).second)
                throw std::runtime_error("repeated id or sequence in control " + control.name);
    }
}

void write_control(const Control& control, const std::string& folder) {
    const std::string path = folder + "/" + control.name + ".fasta";
    std::ofstream out(path, std::ios::binary);
    for (const auto& record : control.records) {
        out << '>' << record.id << '\n';
        for (std::size_t at = 0; at < record.seq.size(); at += kLineWidth)
            out << record.seq.substr(at, kLineWidth) << '\n';
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    static const char* USAGE = "usage: controls <output folder>\n";
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    if (argc != 2) {
        std::cerr << USAGE;
        return 2;
    }
    try {
        refuseOptionLikeOutput(argv[1]);
        const auto controls = make_controls();
        check_distinct(controls);
        for (const auto& control : controls) write_control(control, argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "controls: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
