// End to end: generated runs through the omnibundle command, the container checked by the oracle.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>

#include "SimulateContainer.h"
#include "SmallDisk.h"
#include "TestSupport.h"

namespace omnibundle_test {
namespace {

using simulate::ContainerRun;
using simulate::ContainerSpec;

// Members are built in declaration order, so temp exists before inputs and work are derived from
// it, and run is built last from inputs.
struct SimulatedRun {
    TempDir temp;
    fs::path inputs = temp.path() / "inputs";
    fs::path work = temp.path() / "work";
    ContainerRun run;

    // simulateContainerRun writes the run's input files under inputs and returns its arguments and
    // truth; work starts empty so the listings below see only what the program leaves.
    explicit SimulatedRun(const ContainerSpec& spec) : run(simulate::simulateContainerRun(spec, inputs)) {
        fs::create_directories(work);
    }
    // With no arguments the generated ones are used; the program path goes first as argv[0], and
    // the program runs with work as its directory.
    Outcome omnibundle(std::vector<std::string> arguments = {}) const {
        if (arguments.empty()) arguments = run.arguments;
        arguments.insert(arguments.begin(), omnibundleProgram());
        return runIn(work, arguments);
    }
    // The container is named after the run and written into work.
    fs::path container() const { return work / (run.runName + ".vistapack"); }
};

// The lines of `log` that hold one of `texts`, in log order.
std::vector<std::string> linesWith(const std::string& log, const std::vector<std::string>& texts) {
    // For each log line, every text it contains is pushed in the order of texts, so comparing the
    // result with the expected list checks both that each line appears and their order; e.g. a log
    // "x\ny\n" with texts {y, x} gives {x, y}.
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        for (const auto& text : texts)
            if (line.find(text) != std::string::npos) found.push_back(text);
    return found;
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    // Names only, not recursive; a set makes the comparison order-free.
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(OmnibundleRun, ContainersOfGeneratedRunsMatchTheirTruth) {
    struct Case {
        const char* name;
        ContainerSpec spec;
        std::vector<std::string> adding;
    };
    // Only RNA: ATAC off and no epitags, while the default spec gives all five modalities.
    ContainerSpec rnaOnly;
    rnaOnly.atac = false;
    rnaOnly.epitags = 0;
    ContainerSpec atacOnly;
    atacOnly.rna = false;
    const Case cases[] = {
        {"five modalities", ContainerSpec{}, {"atac_peaks", "atac_gene_activity", "atac_motif", "rna", "prot"}},
        {"rna only", rnaOnly, {"rna"}},
        {"atac only", atacOnly, {"atac_peaks", "atac_gene_activity", "atac_motif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimulatedRun run(c.spec);
        const Outcome outcome = run.omnibundle();
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        std::vector<std::string> expected;
        // The expected lines, in the order the program logs them, end with the write of the
        // container.
        for (const auto& m : c.adding) expected.push_back("Adding " + m + " to muon object.");
        expected.push_back("Writing SimRun.vistapack to disk");
        std::vector<std::string> texts = expected;
        EXPECT_EQ(linesWith(outcome.output, texts), expected) << outcome.output;
        // Nothing but the container is left in work, so no temporary survived.
        EXPECT_EQ(listing(run.work), std::set<std::string>{"SimRun.vistapack"});
        // The oracle reads the written container and checks it against the generated truth.
        const Outcome oracle = checkWithOracle(run.container(), run.run.truth, run.temp.path());
        EXPECT_EQ(oracle.status, 0) << oracle.output;
    }
}

TEST(OmnibundleRun, NoActiveModalityWarnsAndWritesNothing) {
    TempDir temp;
    // The metadata file does not exist: it is never read without an active modality.
    const Outcome outcome = runIn(temp.path(), {omnibundleProgram(), "--run-metadata", "absent.json"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const std::vector<std::string> expected = {
        "Modality atac_peaks is inactive", "Modality atac_gene_activity is inactive",
        "Modality atac_motif is inactive", "Modality rna is inactive",
        "Modality prot is inactive",       "No active assay detected; will not generate h5mu."};
    EXPECT_EQ(linesWith(outcome.output, expected), expected);
    // Nothing at all is written into the directory when no modality is active.
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

void replaceOption(std::vector<std::string>& arguments, const std::string& option, const std::string& value) {
    // The value following each occurrence is replaced; nothing changes when the option is absent
    // or is the last word.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option) arguments[i + 1] = value;
}

// Replaces the molecules-per-cell archive with a matrix body (after its header line), cell
// labels and feature lines.
void writeMendix(const SimulatedRun& r, const std::string& body, const std::string& barcodes,
                 const std::string& features) {
    // The header line is added here, so body begins with the size line; every member of the
    // archive is rewritten, replacing the generated ones.
    simulate::writeZipOfGzipMembers(r.run.mendixArchive,
                                    {{"matrix.mtx.gz", "%%MatrixMarket matrix coordinate integer general\n" + body},
                                     {"barcodes.tsv.gz", barcodes},
                                     {"features.tsv.gz", features}});
}

TEST(OmnibundleRun, BadInputFailsWithStatusOneAndLeavesTheDirectoryAsItWas) {
    struct Case {
        const char* name;
        // Each case spoils the input files or the arguments before the run.
        std::function<void(SimulatedRun&, std::vector<std::string>&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"a cell missing from a per-cell table",
         [](SimulatedRun& r, std::vector<std::string>&) {
             // The second cell of the RNA truth is removed from the cell-type table by dropping
             // lines that start with its name and a comma; rfind at position 0 is a starts-with
             // test.
             const std::string cell = r.run.truth["mods"]["rna"]["obs_names"].as_list()[1].as_text();
             std::string text = readFile(r.run.cellType), kept;
             std::istringstream in(text);
             for (std::string line; std::getline(in, line);)
                 if (line.rfind(cell + ",", 0) != 0) kept += line + "\n";
             std::ofstream(r.run.cellType) << kept;
         },
         "lacks the cell"},
        {"a missing modality file",
         [](SimulatedRun& r, std::vector<std::string>& args) {
             // The path does not exist, so the archive cannot be opened.
             replaceOption(args, "--data-tables", (r.inputs / "Gone_Mendix_MolsPerCell_MEX.zip").string());
         },
         "cannot open the archive"},
        {"a malformed matrix",
         [](SimulatedRun& r, std::vector<std::string>&) {
             writeMendix(r, "3 2 2\n1 1 4\n3 x 1\n", "a\nb\n", "g1\tG1\ng2\tG2\ng3\tG3\n");
         },
         "matrix.mtx.gz:4: malformed column index"},
        {"a peak missing from the peak-by-motif matrix",
         [](SimulatedRun& r, std::vector<std::string>&) {
             std::string peaks;
             const auto& names = r.run.truth["mods"]["atac_peaks"]["var_names"].as_list();
             // The peak list skips the first peak and the matrix has one row per listed peak and 2
             // motif columns with no entries; re-indexing to all peaks leaves the first peak's row
             // empty, one NaN for each of the 2 motifs.
             for (std::size_t i = 1; i < names.size(); ++i) peaks += names[i].as_text() + "\n";
             simulate::writeZipOfGzipMembers(
                 r.run.peakByMotifArchive,
                 {{"peak-motif-matrix.mtx.gz",
                   "%%MatrixMarket matrix coordinate integer general\n" + std::to_string(names.size() - 1) + " 2 0\n"},
                  {"peak-motif-peaks.tsv.gz", peaks},
                  {"peak-motif-motifs.tsv.gz", "m1\nm2\n"}});
         },
         "Found 2 NaN values after re-indexing the peak-by-motif matrix."},
        {"background peaks in another order",
         [](SimulatedRun& r, std::vector<std::string>&) {
             const auto& names = r.run.truth["mods"]["atac_peaks"]["var_names"].as_list();
             // The first two peaks swap places; the rest keep their order.
             std::string text = "Peak,bg1\n" + names[1].as_text() + ",1\n" + names[0].as_text() + ",0\n";
             for (std::size_t i = 2; i < names.size(); ++i) text += names[i].as_text() + ",2\n";
             std::ofstream(r.run.backgroundPeaks, std::ios::binary) << simulate::gzipText(text);
         },
         "Peak order in the ATAC background peaks csv file differs from adata.var_names"},
        {"a cell twice in the coordinates",
         [](SimulatedRun& r, std::vector<std::string>&) {
             const std::string cell = r.run.truth["mods"]["rna"]["obs_names"].as_list()[0].as_text();
             // Appends a second row for the first RNA cell.
             std::ofstream(r.inputs / "SimRun_tSNE_coordinates.csv", std::ios::app) << cell << ",1.0,2.0\n";
         },
         "holds the cell"},
        {"a peak twice in the peak-by-motif list",
         [](SimulatedRun& r, std::vector<std::string>&) {
             const std::string peak = r.run.truth["mods"]["atac_peaks"]["var_names"].as_list()[0].as_text();
             // The same peak on both lines of a two-row list.
             simulate::writeZipOfGzipMembers(
                 r.run.peakByMotifArchive,
                 {{"peak-motif-matrix.mtx.gz", "%%MatrixMarket matrix coordinate integer general\n2 1 0\n"},
                  {"peak-motif-peaks.tsv.gz", peak + "\n" + peak + "\n"},
                  {"peak-motif-motifs.tsv.gz", "m1\n"}});
         },
         "is listed twice"},
        {"malformed ATAC metrics",
         [](SimulatedRun& r, std::vector<std::string>&) {
             // JSON cut off after a key and its colon.
             std::ofstream(r.inputs / "atac_metrics.json") << "{\"a\": ";
         },
         "atac_metrics.json"},
        {"a cell named twice in the barcodes",
         [](SimulatedRun& r, std::vector<std::string>&) {
             writeMendix(r, "2 3 1\n1 1 4\n", "a\nb\na\n", "g1\tG1\ng2\tG2\n");
         },
         "barcodes.tsv.gz names the cell 'a' twice (lines 1 and 3)"},
        {"a feature named twice",
         [](SimulatedRun& r, std::vector<std::string>&) {
             writeMendix(r, "3 2 1\n1 1 4\n", "a\nb\n", "g1\tG1\ng2\tG2\ng3\tG1\n");
         },
         "features.tsv.gz names the feature 'G1' twice (lines 1 and 3)"},
        {"a contig length that is not a number",
         [](SimulatedRun& r, std::vector<std::string>&) {
             std::ofstream(r.inputs / "genome_contig_lengths.json") << R"({"chr1": 50000, "chr2": "x"})";
         },
         "genome_contig_lengths.json: member 2, the contig 'chr2', has the length 'x'"},
        {"ATAC metrics nested 50,000 deep",
         [](SimulatedRun& r, std::vector<std::string>&) {
             // 50000 nested arrays, far past the 1000 levels that the parser allows.
             std::ofstream(r.inputs / "atac_metrics.json") << std::string(50000, '[') << std::string(50000, ']');
         },
         "atac_metrics.json: JSON: arrays and objects nested deeper than 1000 levels"},
        {"run metadata without Run_Base_Name",
         [](SimulatedRun& r, std::vector<std::string>&) {
             std::ofstream(r.inputs / "run_metadata.json")
                 << R"({"Reference_Archive": null, "Epitag_Reference": null, "Supplemental_Reference": null, )"
                    R"("Targeted_Reference": null})";
         },
         "run_metadata.json: no key 'Run_Base_Name'"},
        {"a malformed GTF line",
         [](SimulatedRun& r, std::vector<std::string>&) {
             // The appended line has the start ten and comes after the generated file's lines.
             std::ofstream(r.inputs / "sim.gtf", std::ios::app)
                 << "chr1\tsim\tgene\tten\t20\t.\t+\t.\tgene_id \"X\";\n";
         },
         "sim.gtf, line 13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh run per case, so each spoiling starts from untouched inputs.
        SimulatedRun run{ContainerSpec{}};
        std::vector<std::string> arguments = run.run.arguments;
        c.spoil(run, arguments);
        // A file already in work must survive and nothing else may appear, showing that a failed
        // run removes what it wrote and only that.
        fs::path keep = run.work / "kept.txt";
        std::ofstream(keep) << "x";
        const Outcome outcome = run.omnibundle(arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        // The case's message must be logged before the general failure line.
        EXPECT_EQ(linesWith(outcome.output, {c.message, "Failed to generate h5mu file"}),
                  (std::vector<std::string>{c.message, "Failed to generate h5mu file"}))
            << outcome.output;
        EXPECT_EQ(listing(run.work), std::set<std::string>{"kept.txt"});
    }
}

TEST(OmnibundleRun, SoftFailuresAndEmptyMatricesAreLoggedAndTheContainerIsStillWritten) {
    struct Case {
        const char* name;
        std::function<void(SimulatedRun&, std::vector<std::string>&)> change;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"no sample tag reads member",
         [](SimulatedRun& r, std::vector<std::string>& args) {
             // The replacement file lacks the reads-per-cell table, which is logged and skipped.
             replaceOption(args, "--sample-tag-files", (r.inputs / "SimRun_Sample_Tag1.csv").string());
         },
         {"Adding sample tag reads per cell to cell obs data", "No Sample_Tag_ReadsPerCell.csv"}},
        {"motif positions without a peaks modality",
         [](SimulatedRun& r, std::vector<std::string>& args) {
             // The cell-by-peak option gets the motif archive and the peak-by-motif archive but no
             // peak archive, so the motif data has no peaks modality to join.
             replaceOption(
                 args, "--atac-cell-by-peak",
                 (r.inputs / "SimRun_ATAC_Cell_by_Motif_MEX.zip").string() + "," + r.run.peakByMotifArchive.string());
         },
         {"Found ATAC Peak x Motif datatable, but no ATAC modality to attach it to. Skipping.",
          "Adding ATAC motif positions", "Failed to import motif positions: "}},
        {"an empty molecules-per-cell matrix",
         [](SimulatedRun& r, std::vector<std::string>&) {
             // A 0 x 0 matrix and no other members.
             simulate::writeZipOfGzipMembers(
                 r.run.mendixArchive, {{"matrix.mtx.gz", "%%MatrixMarket matrix coordinate integer general\n0 0 0\n"}});
         },
         {"Mendix datatable empty for mRNA/prot modality.", "Adding atac_peaks to muon object.",
          "Modality rna is inactive", "Modality prot is inactive"}},
        {"an empty cell-by-peak matrix",
         [](SimulatedRun& r, std::vector<std::string>&) {
             simulate::writeZipOfGzipMembers(
                 r.run.peaksArchive,
                 {{"atac-matrix.mtx.gz", "%%MatrixMarket matrix coordinate integer general\n0 0 0\n"}});
         },
         {"Zero cells called.  Will not include atac in h5mu file.", "...done adding ATAC Peak x Motif datatable",
          "Modality atac_peaks is inactive", "Adding atac_gene_activity to muon object."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedRun run{ContainerSpec{}};
        std::vector<std::string> arguments = run.run.arguments;
        c.change(run, arguments);
        const Outcome outcome = run.omnibundle(arguments);
        // Soft failures still end with status 0 and a container on disk.
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(linesWith(outcome.output, c.logged), c.logged) << outcome.output;
        EXPECT_TRUE(fs::exists(run.container()));
    }
}

// A stop signal while the container is written ends the step by that signal and removes the
// temporary container.
TEST(OmnibundleRun, StopSignalWhileWritingRemovesTheTemporary) {
    // One generated run serves both signals, since each stopped run is expected to leave work
    // empty.
    SimulatedRun run{ContainerSpec{}};
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        std::vector<std::string> words = run.run.arguments;
        words.insert(words.begin(), omnibundleProgram());
        // The pointers point into words, which must stay alive until execv.
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const fs::path log = run.temp.path() / "stop.log";
        const pid_t child = fork();
        if (child == 0) {
            // In the child, stdout and stderr go to the log and the directory becomes work; _exit
            // on any failure skips the test process's exit handlers.
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(run.work.c_str()) != 0) _exit(127);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // Stopped the moment its temporary appears, so that the signal comes while it is written.
        bool seen = false;
        // Polls for a name holding .tmp., up to 200000 scans, giving up early if the child has
        // already exited.
        for (int i = 0; i < 200000 && !seen; ++i) {
            for (const auto& entry : fs::directory_iterator(run.work))
                if (entry.path().filename().string().find(".tmp.") != std::string::npos) seen = true;
            // WNOHANG keeps the poll from blocking while the child runs.
            if (!seen && waitpid(child, nullptr, WNOHANG) == child) break;
        }
        ASSERT_TRUE(seen) << readFile(log);
        // Stopping the child first keeps it from finishing the write between the poll and the
        // signal; the signal stays pending while it is stopped and acts once SIGCONT resumes it.
        kill(child, SIGSTOP);
        kill(child, signal);
        kill(child, SIGCONT);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The process must end by the signal itself, not by an ordinary exit after cleaning up.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << "\n" << readFile(log);
        // Neither the temporary nor a container remains.
        EXPECT_TRUE(fs::is_empty(run.work)) << readFile(log);
    }
}

// A full disk while the container is written: an error naming the cause, no temporary left.
TEST(OmnibundleRun, FullDiskFailsCleanlyAndLeavesNoTemporary) {
    if (!small_disk::available()) GTEST_SKIP() << "this machine does not allow a private small file system";
    ContainerSpec spec;  // a matrix of several chunks, so that the disk fills while they are written
    spec.atac = false;
    spec.epitags = 0;
    spec.cells = 600;
    spec.genes = 600;
    SimulatedRun run{spec};
    // Three file system sizes, so the disk fills at different points of the write.
    for (const std::size_t bytes : {8192, 131072, 393216}) {
        SCOPED_TRACE(bytes);
        // Read back below; an empty listing shows that nothing was left on the small file system.
        const fs::path listing = run.temp.path() / "listing";
        // sh receives the folder as $0 and the program with its arguments as $@; exec replaces the
        // shell, so the status seen is the program's.
        std::vector<std::string> arguments = run.run.arguments;
        // The step starts in the folder once the small file system is mounted on it.
        arguments.insert(arguments.begin(),
                         {"sh", "-c", "cd \"$0\" && exec \"$@\"", run.work.string(), omnibundleProgram()});
        const Outcome outcome =
            runIn(run.temp.path(), small_disk::command(run.work.string(), bytes, listing.string(), arguments));
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        // The operating system's error text must appear in the output.
        EXPECT_NE(outcome.output.find("No space left on device"), std::string::npos) << outcome.output;
        // Exactly one failure line, so the error is reported once.
        EXPECT_EQ(linesWith(outcome.output, {"Failed to generate h5mu file"}).size(), 1U) << outcome.output;
        EXPECT_EQ(readFile(listing), "");
    }
}

TEST(OmnibundleRun, RunBaseNameThatIsAPathIsRefused) {
    SimulatedRun run{ContainerSpec{}};
    // A base name climbing out of work would place the container beside it, in temp.
    std::ofstream(run.inputs / "run_metadata.json")
        << R"({"Run_Base_Name": "../escape", "Reference_Archive": null, "Epitag_Reference": null, )"
           R"("Supplemental_Reference": null, "Targeted_Reference": null})";
    const Outcome outcome = run.omnibundle();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("Run_Base_Name"), std::string::npos) << outcome.output;
    EXPECT_TRUE(fs::is_empty(run.work));
    // Nor was anything written at the place the name points to.
    EXPECT_FALSE(fs::exists(run.temp.path() / "escape.vistapack"));
}

}  // namespace
}  // namespace omnibundle_test
