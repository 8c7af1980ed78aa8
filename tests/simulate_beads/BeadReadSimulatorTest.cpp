/*
 * Tests the bead read simulator. BeadLayout::forEdition gives an edition's read layout, and
 * buildCellLabelRead places labels, linker bases, UMI and tail by that layout with edits applied.
 * simulateCohort draws the reads of many cells, and the simulate-beads program writes FASTQ files
 * and a truth table. The program is run as a child process, and only its exit status, standard
 * output and error, and files are checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "BeadReadSimulator.h"
#include "CellLabelLists.h"

using namespace simulate;

TEST(BeadReadSimulator, BuildsTheReadLayoutOfEachEdition) {
    const BeadLayout v1 = BeadLayout::forEdition("V1");
    CellLabelReadSpec spec;
    spec.labels = {1, 2, 96};
    spec.umi = "AACCGGTT";
    // The V1 read is 75 bases: label 1 at 0, 12 linker bases at 9, label 2 at 21, label 3 at 43,
    // the 8-base UMI at 52, then 15 T's. Labels count from one, so label 96 is entry 95 of list 3.
    const std::string read = buildCellLabelRead(v1, spec);
    EXPECT_EQ(read.size(), 75u);
    EXPECT_EQ(read.substr(0, 9), cellLabelList(CellLabelVersion::A, 1)[0]);
    EXPECT_EQ(read.substr(9, 12), "ACTGGCCTGCGA");
    EXPECT_EQ(read.substr(21, 9), cellLabelList(CellLabelVersion::A, 2)[1]);
    EXPECT_EQ(read.substr(43, 9), cellLabelList(CellLabelVersion::A, 3)[95]);
    EXPECT_EQ(read.substr(52, 8), "AACCGGTT");
    EXPECT_EQ(read.substr(60), std::string(15, 'T'));

    const BeadLayout nova = BeadLayout::forEdition("NovaV2");
    spec.insert = 3;
    spec.linkerCombination = 1;
    spec.labels = {384, 1, 2};
    spec.edits = {{Segment::CELL_LABEL_1, EditKind::DELETE, 0, 'A'}, {Segment::UMI, EditKind::INSERT, 8, 'G'}};
    // insert 3 puts three bases before label 1. Deleting offset 0 of label 384 (entry 383 of list
    // B) leaves its last 8 bases at 3 to 10. The G inserted at offset 8 of the UMI follows its 8
    // bases.
    const std::string edited = buildCellLabelRead(nova, spec);
    EXPECT_EQ(edited.substr(0, 3), "TCA");
    EXPECT_EQ(edited.substr(3, 8), cellLabelList(CellLabelVersion::B, 1)[383].substr(1));
    EXPECT_EQ(edited.substr(11, 4), "AATG");
    EXPECT_EQ(edited.substr(37, 9), "AACCGGTTG");  // the deletion moved the UMI one base left
    // Labels {1,1,1} give cell index 1, so cell indexes also count from one.
    EXPECT_EQ(cellIndexOf({1, 1, 1}), 1u);
    EXPECT_EQ(cellIndexOf({1, 2, 3}), 387u);
    EXPECT_THROW(BeadLayout::forEdition("V2"), std::invalid_argument);
}

TEST(BeadReadSimulator, CohortIsReproducibleAndDescribesItsReads) {
    CohortOptions options;
    options.edition = "Nova";
    options.cells = 20;
    options.minReadsPerCell = 5;
    options.maxReadsPerCell = 15;
    options.substitutionRate = 0.02;
    options.indelRate = 0.01;
    options.nRate = 0.01;
    options.junkFraction = 0.05;
    const auto reads = simulateCohort(options);
    // Two draws with equal options must give identical reads.
    const auto again = simulateCohort(options);
    ASSERT_EQ(reads.size(), again.size());
    // 20 cells with 5 to 15 reads each bound the total between 100 and 300.
    ASSERT_GE(reads.size(), 100u);
    ASSERT_LE(reads.size(), 300u);
    size_t junk = 0, invalidUmi = 0, edited = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
        EXPECT_EQ(reads[r].r1, again[r].r1);
        EXPECT_EQ(reads[r].cellIndex, cellIndexOf(reads[r].spec.labels));
        // Every Nova read 1 is 63 bases long, whether edited, junk or clean.
        EXPECT_EQ(reads[r].r1.size(), 63u);
        junk += reads[r].expected == Expected::UNCALLABLE;
        invalidUmi += reads[r].expected == Expected::INVALID_UMI;
        edited += !reads[r].spec.edits.empty();
        // An unedited read expected to be called must show its UMI exactly as drawn.
        if (reads[r].expected == Expected::CALL && reads[r].spec.edits.empty()) {
            EXPECT_EQ(reads[r].observedUmi, reads[r].spec.umi);
        }
    }
    EXPECT_GT(junk, 0u);
    EXPECT_GT(invalidUmi, 0u);
    EXPECT_GT(edited, reads.size() / 3);

    options.atac = true;
    options.reverseIndex = true;
    const auto atac = simulateCohort(options);
    // Turning on ATAC keeps read 0's read 1 sequence, and with reverseIndex its index read is the
    // reverse complement of it.
    EXPECT_EQ(reverseComplement(atac[0].index), reads[0].r1);
    EXPECT_EQ(atac[0].index.size(), atac[0].indexQuality.size());
}

TEST(BeadReadSimulator, RefusesCohortsItCannotDraw) {
    CohortOptions options;
    options.edition = "V1";
    // Lists of 2, 1 and 2 labels allow 2 × 1 × 2 = 4 distinct cells.
    options.labelLists = std::array<std::vector<std::string>, 3>{std::vector<std::string>{"AAAAAAAAA", "CCCCCCCCC"},
                                                                 std::vector<std::string>{"GGGGGGGGG"},
                                                                 std::vector<std::string>{"TTTTTTTTT", "ACACACACA"}};
    options.minReadsPerCell = 1;
    options.maxReadsPerCell = 1;
    options.cells = 4;
    EXPECT_EQ(simulateCohort(options).size(), 4u);
    options.cells = 5;  // only four distinct cells exist
    EXPECT_THROW(simulateCohort(options), std::invalid_argument);
    options.cells = 2;
    // A minimum of 3 reads per cell above the maximum of 1 cannot be drawn.
    options.minReadsPerCell = 3;
    EXPECT_THROW(simulateCohort(options), std::invalid_argument);
}

TEST(BeadReadSimulator, CommandWritesFastqAndTruthTable) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("simulate_beads_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/simulate-beads";
    const std::string prefix = (folder / "run").string();
    auto run = [&](std::vector<std::string> args) {
        // The child sends its output and errors to /dev/null and replaces itself with the program.
        // If execv returns, the child exits 127.
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child ended by a signal counts as -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // 3 cells with exactly 2 reads each give 6 truth rows after the header.
    EXPECT_EQ(run({"--out-prefix", prefix, "--edition", "V1", "--cells", "3", "--min-reads", "2", "--max-reads", "2",
                   "--atac"}),
              0);
    std::ifstream truth(prefix + "_truth.tsv");
    std::string header, line;
    std::getline(truth, header);
    size_t lines = 0;
    while (std::getline(truth, line)) ++lines;
    EXPECT_EQ(lines, 6u);
    EXPECT_EQ(header.substr(0, 20), "read_name\tcell_index");
    std::ifstream index(prefix + "_I2.fastq");
    std::getline(index, line);
    EXPECT_EQ(line, "@sim00000001 2:N:0:1");
    EXPECT_NE(run({"--out-prefix", prefix, "--edition", "V7"}), 0);
    EXPECT_NE(run({"--cells", "3"}), 0);
    EXPECT_NE(run({"--out-prefix", prefix, "--substitution-rate", "2"}), 0);
    // A count with a leading space and a minus sign is still refused.
    EXPECT_NE(run({"--out-prefix", prefix, "--cells", " -5"}), 0);
    // 4294967297 is 2^32 + 1.
    EXPECT_NE(run({"--out-prefix", prefix, "--seed", "4294967297"}), 0);  // would be seed 1
    std::filesystem::remove_all(folder);
}

TEST(BeadReadSimulator, ProgramHelpIsItsOutputWithStatusZero) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("simulate_beads_help_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/simulate-beads";
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Each spelling, even after --seed 3, must print usage on standard output, nothing on standard
    // error, and exit 0.
    for (const char* flag : {"--help", "-h", "--HELP"}) {
        const std::string line = "'" + program + "' --seed 3 " + flag + " >'" + (folder / "out").string() + "' 2>'" +
                                 (folder / "err").string() + "'";
        const int status = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << flag;
        EXPECT_EQ(WEXITSTATUS(status), 0) << flag;
        const std::string out = read(folder / "out");
        EXPECT_NE(out.find("--out-prefix"), std::string::npos) << flag << ": " << out;
        EXPECT_NE(out.find("Writes simulated bead reads"), std::string::npos) << flag;
        EXPECT_EQ(read(folder / "err"), "") << flag;
    }
    std::filesystem::remove_all(folder);
}
