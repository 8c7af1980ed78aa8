// The container writer checked by the oracle on the cases a writer gets wrong most easily:
// empty tables and matrices, missing values, scalars, UTF-8, order and None in uns.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "TestSupport.h"
#include "omnibundle/H5Container.h"

namespace omnibundle_test {
namespace {

using namespace omnibundle;
using support::Dict;
using support::List;
using support::Value;

// Builds the oracle's expected form of one column: its dtype name and its values, where Value()
// means a missing entry.
Value column(const std::string& dtype, List values) { return Value(Dict{{"dtype", dtype}, {"values", values}}); }

// The container covers a 3×0 and a 0×2 modality, one obs column of each kind, UTF-8 names, and uns
// values of every kind, including None.
MuData edgeCaseContainer() {
    AnnData zeta;  // cells but no features
    zeta.X = Csr::empty<std::uint32_t>(3, 0);
    // The names hold multibyte UTF-8 sequences, so they must read back byte for byte.
    zeta.obs.index = {"zelle-\xC3\xA4", "\xE7\xBB\x86\xE8\x83\x9E", "c3"};
    // The mask flags the second text as missing. A column with a mask is read back as "category"
    // with None in that place.
    zeta.obs.set_column("type", TextColumn{{"T", "", "B"}, {false, true, false}});
    zeta.obs.set_column("count", std::vector<std::int64_t>{1, -2, 3});
    zeta.obs.set_column("score", std::vector<double>{0.5, std::nan(""), 2.0});
    zeta.obs.set_column("flag", std::vector<bool>{true, false, true});
    // A None value in uns is left out: zeta's expected uns is empty.
    zeta.uns.set("nothing", Value());
    AnnData alpha;  // features but no cells
    alpha.X = Csr::empty<float>(0, 2);
    alpha.var.index = {"f1", "f2"};
    // An empty mask means nothing is missing, and such a column reads back as "object" rather than
    // "category".
    alpha.var.set_column("kind", TextColumn{{"x", "y"}, {}});
    MuData mdata;
    // Modalities keep insertion order (zeta before alpha) in mod_order; they are not sorted.
    mdata.mod.emplace_back("zeta", std::move(zeta));
    mdata.mod.emplace_back("alpha", std::move(alpha));
    // The key "z_first" comes first so that uns_keys shows insertion order rather than
    // alphabetical order.
    mdata.uns.set("z_first", Value(std::int64_t{7}));
    mdata.uns.set("dropped", Value());
    mdata.uns.set("real", Value(2.5));
    mdata.uns.set("yes", Value(true));
    mdata.uns.set("text", Value("h\xC3\xA9llo"));
    mdata.uns.set("empty_list", Value(List{}));
    mdata.uns.set("texts", Value(List{"a", "b"}));
    // A list of mixed kinds is stored as one JSON text per element: "1", "\"a\"", "null" and
    // "[2]".
    mdata.uns.set("mixed", Value(List{1, "a", Value(), List{2}}));
    // The None inside the map ("gone") is dropped while the nested map is kept.
    mdata.uns.set("nested", Value(Dict{{"\xC3\xBC", Dict{{"k", 1}}}, {"gone", Value()}}));
    mdata.uns.set("empty_frame", Frame{});
    // The dense values are row-major: {1, 2, 3, 4} reads back as [[1, 2], [3, 4]].
    mdata.uns.set("matrix", Dense{2, 2, std::vector<std::uint32_t>{1, 2, 3, 4}});
    return mdata;
}

TEST(ContainerWriter, EdgeCasesReadBackThroughAnndata) {
    TempDir temp;
    const fs::path path = temp.path() / "edge.vistapack";
    write_h5mu(edgeCaseContainer(), path.string());
    const Value truth(Dict{
        {"mod_order", List{"zeta", "alpha"}},
        {"mods", Dict{{"zeta", Dict{{"shape", List{3, 0}},
                                    {"obs_names", List{"zelle-\xC3\xA4", "\xE7\xBB\x86\xE8\x83\x9E", "c3"}},
                                    {"var_names", List{}},
                                    {"X", Dict{{"dtype", "uint32"}, {"entries", List{}}}},
                                    {"obs", Dict{{"type", column("category", {"T", Value(), "B"})},
                                                 {"count", column("int64", {1, -2, 3})},
                                                 {"score", column("float64", {0.5, Value(), 2.0})},
                                                 {"flag", column("bool", {true, false, true})}}},
                                    {"obs_columns", List{"type", "count", "score", "flag"}},
                                    {"var_columns", List{}},
                                    {"uns", Dict{}}}},
                      {"alpha", Dict{{"shape", List{0, 2}},
                                     {"X", Dict{{"dtype", "float32"}, {"entries", List{}}}},
                                     {"var", Dict{{"kind", column("object", {"x", "y"})}}},
                                     {"obs_columns", List{}}}}}},
        {"uns", Dict{{"z_first", 7},
                     {"real", 2.5},
                     {"yes", true},
                     {"text", "h\xC3\xA9llo"},
                     {"empty_list", List{}},
                     {"texts", List{"a", "b"}},
                     {"mixed", List{"1", "\"a\"", "null", "[2]"}},
                     {"nested", Dict{{"\xC3\xBC", Dict{{"k", 1}}}}},
                     {"empty_frame", Dict{{"index", List{}}, {"column_order", List{}}}},
                     {"matrix", List{List{1, 2}, List{3, 4}}}}},
        {"uns_keys",
         List{"z_first", "real", "yes", "text", "empty_list", "texts", "mixed", "nested", "empty_frame", "matrix"}},
    });
    // The oracle reads the written file and compares it with truth. A nonzero status fails the
    // test and shows the oracle's output.
    const Outcome oracle = checkWithOracle(path, truth, temp.path());
    EXPECT_EQ(oracle.status, 0) << oracle.output;
}

// A key holding '/' is an HDF5 path: its leading names become maps, shared between keys, as the
// container's readers resolve them. Where the path is taken, the key is kept whole, '/' escaped.
TEST(ContainerWriter, KeysHoldingSlashesBecomeNestedMaps) {
    TempDir temp;
    const fs::path path = temp.path() / "nested.vistapack";
    MuData mdata = edgeCaseContainer();
    // "Reads/Cell" and "Reads//Bead/" share one "Reads" map. Empty names from the doubled and
    // trailing '/' are dropped, leaving "Bead".
    mdata.uns.set("Reads/Cell", Value(120));
    mdata.uns.set("Reads//Bead/", Value(1.5));
    mdata.uns.set("text/x", Value(1));  // "text" is a value
    // "a/b" merges into the map "a", giving {b, c}. Once "p/q" has made "p" a map, the value under
    // "p" cannot take that name and is stored as "p~2".
    mdata.uns.set("metrics", Value(Dict{{"a/b", 2}, {"a", Dict{{"c", 3}}}, {"p/q", 4}, {"p", 5}}));
    Frame table;
    table.index = {"r1"};
    table.set_column("Reads/Bead", std::vector<double>{0.5});
    table.set_column("Cells", std::vector<std::int64_t>{3});
    table.set_column("Cells/Beads", std::vector<double>{0.25});  // "Cells" is a column, not a map
    mdata.uns.set("Tables/Sequencing", table);
    write_h5mu(mdata, path.string());
    const Value truth(Dict{
        {"mod_order", List{"zeta", "alpha"}},
        {"mods", Dict{}},
        {"uns", Dict{{"Reads", Dict{{"Cell", 120}, {"Bead", 1.5}}},
                     {"text", "h\xC3\xA9llo"},
                     {"text%2Fx", 1},
                     {"metrics", Dict{{"a", Dict{{"b", 2}, {"c", 3}}}, {"p", Dict{{"q", 4}}}, {"p~2", 5}}},
                     {"Tables",
                      Dict{{"Sequencing", Dict{{"index", List{"r1"}},
                                               {"column_order", List{"Reads/Bead", "Cells", "Cells%2FBeads"}},
                                               {"columns", Dict{{"Reads/Bead", Dict{{"values", List{0.5}}}},
                                                                {"Cells%2FBeads", Dict{{"values", List{0.25}}}}}}}}}}}},
    });
    const Outcome oracle = checkWithOracle(path, truth, temp.path());
    EXPECT_EQ(oracle.status, 0) << oracle.output;
}

TEST(ContainerWriter, ReservedKeysAreRefusedAndLeaveNoFile) {
    // Each reserved key is refused on its own container and its own folder.
    for (const std::string key : {"", ".", "/", "./"}) {
        SCOPED_TRACE(key);
        TempDir temp;
        MuData mdata = edgeCaseContainer();
        mdata.uns.set(key, Value(1));
        EXPECT_THROW(write_h5mu(mdata, (temp.path() / "bad.vistapack").string()), std::invalid_argument);
        // The refusal comes before any file is created, so the folder stays empty.
        EXPECT_TRUE(fs::is_empty(temp.path()));
    }
}

// HDF5 strings end at a NUL byte: a text holding one would be stored cut short.
TEST(ContainerWriter, TextsHoldingNulAreRefusedAndLeaveNoFile) {
    // The length is given explicitly, since a string built from the literal alone would stop at
    // the NUL.
    const std::string nul("a\0b", 3);
    // A NUL is placed in each place text is written: an obs name, a var text column, an uns text,
    // an uns list element and an uns key.
    const std::vector<std::function<void(MuData&)>> cases = {
        [&](MuData& m) { m.mod[0].second.obs.index[2] = nul; },
        [&](MuData& m) {
            m.mod[1].second.var.set_column("kind", TextColumn{{"x", nul}, {}});
        },
        [&](MuData& m) { m.uns.set("text", Value(nul)); },
        [&](MuData& m) {
            m.uns.set("texts", Value(List{"a", nul}));
        },
        [&](MuData& m) { m.uns.set(nul, Value(1)); },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        TempDir temp;
        MuData mdata = edgeCaseContainer();
        cases[i](mdata);
        EXPECT_THROW(write_h5mu(mdata, (temp.path() / "bad.vistapack").string()), std::invalid_argument);
        EXPECT_TRUE(fs::is_empty(temp.path()));
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Address space running out while the container is written (thread stacks included) is an
// error, never a crash.
TEST(ContainerWriter, AddressSpaceRunningOutIsAnErrorNotACrash) {
    AnnData cells;
    const std::size_t rows = 4, cols = 300000;  // about 5 MB: several chunks for the compression threads
    cells.X = Csr::empty<std::uint32_t>(rows, 0);
    cells.obs.index = {"c1", "c2", "c3", "c4"};
    cells.obsm.emplace_back("big", Dense{rows, cols, std::vector<std::uint32_t>(rows * cols, 7)});
    MuData mdata;
    mdata.mod.emplace_back("rna", std::move(cells));
    TempDir temp;
    // Room is added in steps of 3 MiB from 4 to 28, giving nine runs, so the writer runs out of
    // space at different stages.
    for (std::size_t room = 4; room <= 28; room += 3) {
        SCOPED_TRACE(room);
        // The limit is set only in the forked child, so the test process keeps its own address
        // space.
        const pid_t child = fork();
        if (child == 0) {
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            // The first field of statm is the process's current size in pages. The cap is that
            // size plus room MiB (room << 20 bytes).
            const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (room << 20);
            const rlimit limit{cap, cap};
            // The soft and hard limits are both set to the cap, so the child cannot raise it
            // again.
            setrlimit(RLIMIT_AS, &limit);
            try {
                write_h5mu(mdata, (temp.path() / "m.vistapack").string());
            } catch (const std::exception&) {
                // _exit leaves at once, without atexit handlers or stdio flushing, which keeps the
                // forked child from running the test framework's shutdown. Exit code 1 marks a
                // refused write.
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // Either exit code passes. Only an end by signal, meaning a crash, fails the run.
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    }
}
#endif

TEST(ContainerWriter, UnwritableFolderIsAnError) {
    // A path inside a folder that does not exist is reported as std::runtime_error, not as
    // std::invalid_argument.
    EXPECT_THROW(write_h5mu(edgeCaseContainer(), "/nonexistent-folder/x.vistapack"), std::runtime_error);
}

}  // namespace
}  // namespace omnibundle_test
