/*
 * Tests prepare_reference_archive, which takes a gzip tar of the reference or an existing
 * reference folder and yields the path of the GTF to use. The Archive fixture adds a sentinel
 * folder whose recursive state must never change, so any member escaping the working folder shows
 * up. python_tar builds crafted archives with Python's tarfile, and listing captures a folder's
 * names, link kinds and file contents. Most tests compare listings before and after a call to show
 * that nothing was written. Failures are told apart by exception type: invalid_argument for
 * refusals, CalledProcessError for a failing tar.
 */
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "FreshFolder.h"
#include "genomegate/Genomegate.h"
#include "support/Shell.h"

using namespace genomegate;
namespace fs = std::filesystem;

namespace {

// The top folder the archives hold; paths returned by prepare_reference_archive lie under it.
constexpr const char* kTop = "Halvard_Corvane_Reference_Files";
// A minimal GTF of one exon line, used wherever a valid GTF is needed.
const std::string kGtf = "chr1\tsim\texon\t1\t8\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n";

class Archive : public FreshFolder {
protected:
    // The sentinel lies under root(), and the escaping members below reach it with ".." from the
    // working folder.
    void SetUp() override {
        FreshFolder::SetUp();
        sentinel_ = root() / "sentinel";
        fs::create_directories(sentinel_);
        std::ofstream(sentinel_ / "file") << "keep\n";
    }
    // Names and contents of everything under the sentinel folder.
    std::string sentinel_state() const {
        // Records every path and every regular file's text, compared as a whole before and after
        // each case.
        std::string state;
        for (const auto& entry : fs::recursive_directory_iterator(sentinel_))
            state += entry.path().string() + "\n" +
                     (entry.is_regular_file() ? support::read_text_file(entry.path().string()) : "") + "\n";
        return state;
    }
    void run(const std::vector<std::string>& argv) { support::shell::shell_command_log_stderr(argv); }
    // A reference folder for WTA and ATAC runs in `parent`, with a bgzipped genome.
    fs::path reference_folder(const fs::path& parent) {
        const fs::path folder = parent / kTop;
        for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"})
            write((folder / "star_index" / member).string(), "x");
        write((folder / "bwa-mem2_index" / "genome.bwt").string(), "x");
        write((folder / "mitochondrial_contigs.txt").string(), "chrM\n");
        write((folder / "genes.gtf").string(), kGtf);
        write((parent / "genome.fa").string(), ">chr1\nACGTACGT\n>chrM\nGGGG\n");
        // The paths reach bash as $0 and $1, not spliced into the script, so no path text is run
        // as shell code.
        run({"bash", "-c", "bgzip -c \"$0\" > \"$1\"", (parent / "genome.fa").string(),
             (folder / "genome.fasta.gz").string()});
        return folder;
    }

    fs::path sentinel_;
};

// Writes a gzip tar at `path` with the system python's tarfile; `members` is python code that adds
// TarInfo entries to the open archive `t` (with `add(info, data=b"")`).
void python_tar(const std::string& path, const std::string& members, const std::string& format = "GNU_FORMAT") {
    // add sets the size to the data's length for regular files and to 0 otherwise, so links,
    // folders and devices carry no data. The path is spliced into single quotes, so it must not
    // hold a quote itself.
    const std::string script =
        "import io, tarfile\n"
        "t = tarfile.open('" +
        path + "', 'w:gz', format=tarfile." + format +
        ")\n"
        "def add(info, data=b''):\n"
        "    info.size = len(data) if info.isreg() else 0\n"
        "    t.addfile(info, io.BytesIO(data) if info.isreg() else None)\n"
        "def member(name, kind=tarfile.REGTYPE, target=''):\n"
        "    info = tarfile.TarInfo(name); info.type = kind; info.linkname = target\n"
        "    if kind == tarfile.DIRTYPE: info.mode = 0o755\n"
        "    return info\n" +
        members + "\nt.close()\n";
    // The script stays in the working folder, which is why make_tar.py shows up in the folder
    // listings below.
    std::ofstream("make_tar.py") << script;
    support::shell::shell_command_log_stderr(std::vector<std::string>{"/usr/bin/python3", "make_tar.py"});
}

}  // namespace

// Each archive starts with the top folder, then the case's members. A refusal must be an
// invalid_argument that begins "Refusing reference archive <path>" and holds the case's text. An
// empty refusal means the listing passes and tar itself fails instead. Whichever way it goes, the
// sentinel must end unchanged.
TEST_F(Archive, RefusesMembersThatLeaveTheWorkingFolderOrAreNotFilesFoldersOrLinks) {
    const std::string sentinel = sentinel_.string();
    const std::string top = kTop;
    const std::string before = sentinel_state();
    // symlink_through_link is refused because x, resolved through y (which is "."), climbs two
    // levels. write_through_link is refused even though y stays inside, because a member is
    // written through a link.
    const struct {
        const char* name;
        std::string members;
        std::string refusal;
    } cases[] = {
        {"absolute", "add(member('" + sentinel + "/evil'), b'x')", "member '" + sentinel + "/evil' is absolute"},
        {"dot_dot", "add(member('" + top + "/../../sentinel/evil'), b'x')", "climbs out with '..'"},
        {"symlink_absolute",
         "add(member('" + top + "/s', tarfile.SYMTYPE, '" + sentinel + "'))\nadd(member('" + top + "/s/evil'), b'x')",
         "member '" + top + "/s' links to '" + sentinel + "' outside"},
        {"symlink_relative",
         "add(member('" + top + "/s', tarfile.SYMTYPE, '../../sentinel'))\nadd(member('" + top + "/s/evil'), b'x')",
         "links to '../../sentinel' outside"},
        {"symlink_through_link",
         "add(member('" + top + "/y', tarfile.SYMTYPE, '.'))\nadd(member('" + top + "/x', tarfile.SYMTYPE, 'y/../..'))",
         "member '" + top + "/x' links to 'y/../..' outside"},
        {"write_through_link",
         "add(member('" + top + "/y', tarfile.SYMTYPE, '.'))\nadd(member('" + top + "/y/evil'), b'x')",
         "lies under the link " + top + "/y"},
        // A hard link to a symbolic link is that link again, in the hard link's own folder.
        {"hard_link_to_climbing_symlink",
         "add(member('" + top + "/a', tarfile.DIRTYPE))\nadd(member('" + top + "/a/l', tarfile.SYMTYPE, '../..'))\n" +
             "add(member('" + top + "/star_index', tarfile.LNKTYPE, '" + top + "/a/l'))",
         "member '" + top + "/star_index' hard-links to the link '" + top + "/a/l', which would point outside"},
        {"hard_link_through_symlink",
         "add(member('" + top + "/a', tarfile.DIRTYPE))\nadd(member('" + top + "/a/l', tarfile.SYMTYPE, '../..'))\n" +
             "add(member('" + top + "/b', tarfile.SYMTYPE, 'a'))\n" + "add(member('" + top +
             "/star_index', tarfile.LNKTYPE, '" + top + "/b/l'))",
         "member '" + top + "/star_index' hard-links through the link " + top + "/b"},
        // tar lists and extracts hard-link targets with any leading "/" or "../" removed, relative to the
        // working folder: harmless.
        {"hard_link_absolute", "add(member('" + top + "/h', tarfile.LNKTYPE, '" + sentinel + "/file'))", ""},
        {"hard_link_dot_dot", "add(member('" + top + "/h', tarfile.LNKTYPE, '../../sentinel/file'))", ""},
        {"device", "i = member('" + top + "/dev', tarfile.CHRTYPE); i.devmajor = 1; i.devminor = 3; add(i)",
         "is of type 'c', not a file, folder or link"},
        {"fifo", "add(member('" + top + "/fifo', tarfile.FIFOTYPE))", "is of type 'p', not a file, folder or link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = (root() / (std::string(c.name) + ".tar.gz")).string();
        python_tar(archive, "add(member('" + top + "', tarfile.DIRTYPE))\n" + c.members);
        try {
            prepare_reference_archive(archive, {"WTA"}, {});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("Refusing reference archive " + archive, 0), 0u) << e.what();
        } catch (const support::shell::CalledProcessError& e) {
            EXPECT_TRUE(c.refusal.empty()) << e.what();
        }
        if (!c.refusal.empty()) {
            // A refused archive leaves no top folder at all.
            EXPECT_FALSE(exists(top));
        }
        // Clears what tar may have left, so each case starts without the top folder.
        fs::remove_all(top);
        EXPECT_EQ(sentinel_state(), before);
    }
}

TEST_F(Archive, RefusesDeclaredSizesBeyondTheFreeSpace) {
    fs::create_directories("pack/" + std::string(kTop));
    // A 15 TiB sparse file: the archive stays small, but its declared size is 15 × 2^40 =
    // 16492674416640 bytes, the number the refusal must quote.
    if (std::system(("truncate -s 15T pack/" + std::string(kTop) + "/big 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no sparse files here";
    // With --sparse, tar records the holes, so only the header declares the full size.
    run({"tar", "-C", "pack", "--sparse", "--use-compress-program", "pigz", "-cf", "sparse.tar.gz", kTop});
    fs::remove_all("pack");
    try {
        prepare_reference_archive("sparse.tar.gz", {"WTA"}, {});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("(member '" + std::string(kTop) + "/big' alone 16492674416640)"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(exists(kTop));
}

// Each of the four members declares 2^62 bytes, so the total would wrap to 0 in 64-bit arithmetic.
// The refusal must name big3, where the sum reaches 2^64, with its own 4611686018427387904 bytes.
TEST_F(Archive, DeclaredSizesThatAddUpPastTheLargestNumberAreRefused) {
    // Four empty sparse members that declare 2^62 bytes each: 2^64 in all.
    python_tar("wrap.tar.gz",
               "for k in range(4):\n"
               "    i = member('" +
                   std::string(kTop) +
                   "/big%d' % k)\n"
                   "    i.pax_headers = {'GNU.sparse.size': str(2**62), 'GNU.sparse.numblocks': '1',"
                   " 'GNU.sparse.offset': '0', 'GNU.sparse.numbytes': '0'}\n"
                   "    add(i)",
               "PAX_FORMAT");
    try {
        prepare_reference_archive("wrap.tar.gz", {"WTA"}, {});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("(member '" + std::string(kTop) + "/big3' alone 4611686018427387904)"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(exists(kTop));
}

// The genome member's name holds ";touch X;" and the archive path holds colons. ATAC is requested,
// so the genome is indexed under that name.
TEST_F(Archive, OddNamesAreHarmless) {
    // A genome file whose name holds shell text, in an archive whose path holds a colon.
    const std::string top = std::string("pack/") + kTop;
    for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"})
        write(top + "/star_index/" + member, "x");
    fs::create_directories(top + "/bwa-mem2_index");
    write(top + "/mitochondrial_contigs.txt", "chrM\n");
    write(top + "/genes.gtf", "chr1\tsim\texon\t1\t8\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n");
    write("genome.fa", ">chr1\nACGTACGT\n");
    // The odd name reaches bash as $0, so this command itself runs no touch.
    run({"bash", "-c", "bgzip -c genome.fa > \"$0\"", top + "/a;touch X;.fasta.gz"});
    fs::create_directories("in:side");
    // --force-local keeps tar from reading "in:side/ref:1.tar.gz" as a remote host and file.
    run({"tar", "-C", "pack", "--force-local", "--use-compress-program", "pigz", "-cf", "in:side/ref:1.tar.gz", kTop});
    fs::remove_all("pack");

    EXPECT_EQ(prepare_reference_archive("in:side/ref:1.tar.gz", {"WTA", "ATAC"}, {}), std::string(kTop) + "/genes.gtf");
    // No X means the member's name was never run as shell code, while its .fai and .gzi were still
    // made.
    EXPECT_FALSE(exists("X"));
    EXPECT_TRUE(exists(std::string(kTop) + "/a;touch X;.fasta.gz.fai"));
    EXPECT_TRUE(exists(std::string(kTop) + "/a;touch X;.fasta.gz.gzi"));
    const std::string log = log_text();
    EXPECT_NE(log.find("No transcription factor motif pfm file found in reference archive. Transcription factor "
                       "motif analysis will not be performed."),
              std::string::npos);
}

// Each case lays files out under the top folder in the working folder and names the reference by a
// non-existent path ending in the same top name. The error, if any, must start with the expected
// text.
TEST_F(Archive, ChecksTheMembersEachAssayNeeds) {
    // Adds the four STAR files, so a case can fail on something else.
    const auto with_star = [](std::vector<std::string> files) {
        for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"})
            files.push_back(std::string("star_index/") + member);
        return files;
    };
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> assay;
        // A prefix of the message; empty means the case must be accepted.
        std::string error;  // empty: accepted
    } cases[] = {
        {"wta_without_star", {"genes.gtf"}, {"WTA"}, "Could not find star_index directory in reference archive !"},
        {"atac_without_bwa",
         {"genes.gtf", "star_index/SA"},
         {"ATAC"},
         "Could not find bwa-mem2_index directory in reference archive !"},
        {"atac_without_mito",
         {"genes.gtf", "bwa-mem2_index/x"},
         {"ATAC"},
         "Could not find mitochondrial_contigs.txt in reference archive !"},
        {"no_gtf", with_star({"genes.gtf.gz"}), {"WTA"}, "No gtf file found in reference archive !"},
        {"two_gtfs", with_star({"a.gtf", "b.gtf"}), {"WTA"}, "More than 1 gtf file found in reference archive !"},
        {"empty_star_index",
         {"star_index/.keep", "a.gtf"},
         {"WTA"},
         "The STAR index Halvard_Corvane_Reference_Files/star_index lacks SA, Genome, SAindex, chrNameLength.txt "
         "(STAR needs the files SA, Genome, SAindex and chrNameLength.txt, none empty)."},
        {"star_index_without_genome",
         {"star_index/SA", "star_index/SAindex", "star_index/chrNameLength.txt", "a.gtf"},
         {"WTA"},
         "The STAR index Halvard_Corvane_Reference_Files/star_index lacks Genome (STAR needs"},
        {"two_genomes",
         {"bwa-mem2_index/x", "mitochondrial_contigs.txt", "a.gtf", "a.fasta.gz", "b.fasta.gz"},
         {"ATAC"},
         "More than 1 .fasta.gz file found in reference archive !"},
        {"two_motifs",
         {"bwa-mem2_index/x", "mitochondrial_contigs.txt", "a.gtf", "a.pfm", "b.pfm"},
         {"ATAC"},
         "More than 1 transcription factor motif pfm file found in reference archive !"},
        {"wta_only", with_star({"a.gtf"}), {"WTA"}, ""},
        {"atac_without_genome_or_motifs", {"bwa-mem2_index/x", "mitochondrial_contigs.txt", "a.gtf"}, {"ATAC"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(kTop);
        // GTF files get a valid line and every other file gets "x", so the STAR files are not
        // empty.
        for (const auto& file : c.files) write(std::string(kTop) + "/" + file, file.ends_with(".gtf") ? kGtf : "x");
        std::string error;
        try {
            prepare_reference_archive(std::string("/given/") + kTop, c.assay, {});
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
    }
    const std::string log = log_text();
    // The ATAC cases without a genome or motifs are accepted, and only logged.
    EXPECT_NE(log.find("No .fasta.gz file found in reference archive. Transcription factor motif analysis will not be "
                       "performed."),
              std::string::npos);
    EXPECT_NE(log.find("No transcription factor motif pfm file found"), std::string::npos);
}

// A reference folder named with a trailing '/' (as a shell completes a folder's name) is the
// folder itself, given elsewhere or in place.
TEST_F(Archive, AFolderNamedWithATrailingSlashIsTheFolder) {
    // The folder lies outside the working folder and is named with one or two trailing slashes.
    const fs::path given = root() / "data" / kTop;
    for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"})
        write((given / "star_index" / member).string(), "x");
    write((given / "genes.gtf").string(), kGtf);
    for (const std::string slashes : {"/", "//"}) {
        SCOPED_TRACE(slashes);
        fs::remove_all(kTop);
        EXPECT_EQ(prepare_reference_archive(given.string() + slashes, {"WTA"}, {}), std::string(kTop) + "/genes.gtf");
        // The STAR index is presented as a link into the given folder.
        EXPECT_TRUE(fs::is_symlink(std::string(kTop) + "/star_index"));
        // The link folder left in the working folder, named with slashes, is taken again, and the
        // log says it is already unpacked.
        EXPECT_EQ(prepare_reference_archive(std::string(kTop) + slashes, {"WTA"}, {}),
                  std::string(kTop) + "/genes.gtf");
    }
    EXPECT_NE(log_text().find("Reference archive appears to already be unpacked"), std::string::npos);
}

// Names under a folder with the kind of each entry, for telling that it stayed as it was.
std::string listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string() + (entry.is_symlink() ? " link" : "") +
                        (entry.is_regular_file() ? " " + support::read_text_file(entry.path().string()) : ""));
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += name + "\n";
    return text;
}

// An archive that tar stops on half way (a hard link to a member it never holds) leaves nothing
// under the reference folder's name, nor its scratch folder.
TEST_F(Archive, AnArchiveTarRefusesHalfWayLeavesNothing) {
    const std::string top = kTop;
    // tar fails on the hard link only after it has begun writing. The listing must then hold just
    // the script and the archive: no top folder and no hidden scratch folder.
    python_tar("ref.tar.gz", "add(member('" + top + "', tarfile.DIRTYPE))\nadd(member('" + top +
                                 "/genes.gtf'), b'x')\nadd(member('" + top + "/star_index/SA', tarfile.LNKTYPE, '" +
                                 top + "/missing'))");
    EXPECT_THROW(prepare_reference_archive("ref.tar.gz", {"WTA"}, {}), support::shell::CalledProcessError);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(".")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"make_tar.py", "ref.tar.gz"}));

    // A reference folder from an earlier run is never overwritten by an archive.
    write(top + "/genes.gtf", kGtf);
    // An archive whose member would replace the existing genes.gtf is refused with this message,
    // and the file keeps its text.
    python_tar("ok.tar.gz", "add(member('" + top + "/genes.gtf'), b'y')");
    try {
        prepare_reference_archive("ok.tar.gz", {"WTA"}, {});
        ADD_FAILURE() << "overwrote the reference folder";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "The working folder already holds '" + top +
                                             "', which the reference archive would replace: use a fresh working "
                                             "folder.");
    }
    EXPECT_EQ(read(top + "/genes.gtf"), kGtf);
}

// A reference folder given by a path outside the working folder is found there, and presented in
// the working folder as links: its GTF is extended and its genome indexed without writing a byte
// into the given folder.
TEST_F(Archive, AFolderGivenElsewhereIsFoundAndNeverWritten) {
    // The given folder is outside the working folder. Its genome index has no .gzi companion, so
    // the index must be made afresh beside the link rather than reused.
    const fs::path given = reference_folder(root() / "data");
    // An index of the given folder without its companion is made anew beside the link, not through it.
    write((given / "genome.fasta.gz.fai").string(), "the user's own\n");
    write("extra.fasta", ">EXTRA1\nACGTAC\n");
    const std::string before = listing(root() / "data");

    // Extra sequences rename the returned GTF to genes_with_combined_extra_seq.gtf, and no
    // genes.gtf appears in the working folder.
    const std::string gtf = prepare_reference_archive(given.string(), {"WTA", "ATAC"}, {"extra.fasta"});
    EXPECT_EQ(gtf, std::string(kTop) + "/genes_with_combined_extra_seq.gtf");
    EXPECT_EQ(read(gtf).substr(0, kGtf.size()), kGtf);
    EXPECT_NE(read(gtf).find("EXTRA1\tspike_in_sequence\texon\t1\t6"), std::string::npos);
    EXPECT_FALSE(exists(std::string(kTop) + "/genes.gtf"));
    EXPECT_TRUE(fs::is_symlink(std::string(kTop) + "/star_index"));
    EXPECT_TRUE(exists(std::string(kTop) + "/genome.fasta.gz.fai"));
    EXPECT_TRUE(exists(std::string(kTop) + "/genome.fasta.gz.gzi"));
    // The .fai is a new file, not a link to the user's own, which keeps its text.
    EXPECT_FALSE(fs::is_symlink(std::string(kTop) + "/genome.fasta.gz.fai"));
    EXPECT_EQ(listing(root() / "data"), before);
    EXPECT_EQ(read((given / "genome.fasta.gz.fai").string()), "the user's own\n");
}

// A reference folder given in the working folder itself (as the workflow engine stages it,
// read-only) is not written either: its genome is indexed through a link beside it.
TEST_F(Archive, AFolderGivenInPlaceIsIndexedThroughALink) {
    // The reference folder sits in the working folder and is given in place, as read-only staging
    // leaves it. Its listing must not change, and the genome index goes to genome_fasta_index
    // instead.
    write(std::string(kTop) + "/bwa-mem2_index/genome.bwt", "x");
    write(std::string(kTop) + "/mitochondrial_contigs.txt", "chrM\n");
    write(std::string(kTop) + "/genes.gtf", kGtf);
    write("genome.fa", ">chr1\nACGTACGT\n");
    run({"bash", "-c", "bgzip -c genome.fa > \"$0\"", std::string(kTop) + "/genome.fasta.gz"});
    const std::string before = listing(kTop);
    EXPECT_EQ(prepare_reference_archive(kTop, {"ATAC"}, {}), std::string(kTop) + "/genes.gtf");
    EXPECT_EQ(listing(kTop), before);
    EXPECT_TRUE(exists("genome_fasta_index/genome.fasta.gz.fai"));
    EXPECT_TRUE(exists("genome_fasta_index/genome.fasta.gz.gzi"));

    // A second run in the folder finds the index and indexes nothing: samtools is not started.
    const fs::path stub = root() / "stub";
    write((stub / "samtools").string(), "#!/bin/sh\ntouch \"$0.called\"\nexit 1\n");
    fs::permissions(stub / "samtools", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (stub.string() + ":" + path).c_str(), 1);
    // Catches, so that PATH is restored even when the run throws, and returns the message for
    // EXPECT_EQ to show.
    const auto second = [&] {
        try {
            return prepare_reference_archive(kTop, {"ATAC"}, {});
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    const std::string gtf = second();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(gtf, std::string(kTop) + "/genes.gtf");
    EXPECT_FALSE(exists((stub / "samtools.called").string()));
    EXPECT_EQ(listing(kTop), before);
}

// A run stopped by a signal while tar unpacks leaves its scratch folder: the next run removes it,
// and leaves alone a file or a link of the same kind of name.
TEST_F(Archive, TheNextRunRemovesTheScratchFolderOfAStoppedRun) {
    const std::string top = kTop;
    // A scratch name of a stopped run: a dot, the top name, ".tmp." and six characters. The file
    // and the link named alike must survive. The link points at the sentinel, so removing through
    // it would change sentinel_state.
    const std::string stale = "." + top + ".tmp.Ab12Cd";
    write(stale + "/" + top + "/genes.gtf", kGtf);
    write("." + top + ".tmp.Zz99Yy", "a file of the user\n");
    fs::create_directory_symlink(sentinel_, "." + top + ".tmp.Qq77Rr");
    const std::string sentinel_before = sentinel_state();
    python_tar("ok.tar.gz", "add(member('" + top + "/genes.gtf'), b'y')");

    // No assays, so no members are required beyond the GTF.
    EXPECT_EQ(prepare_reference_archive("ok.tar.gz", {}, {}), top + "/genes.gtf");
    // symlink_status, so a link left behind under that name would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_EQ(read("." + top + ".tmp.Zz99Yy"), "a file of the user\n");
    EXPECT_TRUE(fs::is_symlink("." + top + ".tmp.Qq77Rr"));
    EXPECT_EQ(sentinel_state(), sentinel_before);
    EXPECT_EQ(read(top + "/genes.gtf"), "y");
}

// A reference folder from an earlier run is refused before the archive is unpacked: the archive,
// which tar would stop on half way, is never unpacked.
TEST_F(Archive, AnEarlierReferenceFolderIsRefusedBeforeUnpacking) {
    const std::string top = kTop;
    write(top + "/genes.gtf", kGtf);
    python_tar("ref.tar.gz", "add(member('" + top + "/genes.gtf'), b'x')\nadd(member('" + top +
                                 "/star_index/SA', tarfile.LNKTYPE, '" + top + "/missing'))");
    // invalid_argument rather than CalledProcessError shows that the refusal came before tar ran,
    // since tar would fail on the missing hard-link target.
    EXPECT_THROW(prepare_reference_archive("ref.tar.gz", {"WTA"}, {}), std::invalid_argument);
    EXPECT_EQ(read(top + "/genes.gtf"), kGtf);
}

// A second run in the working folder on the same reference folder takes the folder of links that an
// earlier run left there, made again (the GTF takes the run's extra sequences once, from the
// reference's own GTF). A folder of another reference is refused, saying so, and stays as it was.
TEST_F(Archive, ARerunOnTheSameReferenceFolderIsTakenAnotherReferenceIsRefused) {
    // Each case empties the working folder, sets up the earlier state, then runs on `given` with
    // WTA, ATAC and extra.fasta. Taken cases must yield the extended GTF with every link pointing
    // into `given`. Refused ones must say the folder belongs to another reference, give the case's
    // reason, and leave the listing unchanged.
    const std::string top = kTop;
    const fs::path given = reference_folder(root() / "data");
    const fs::path other = reference_folder(root() / "other");
    const std::string extended = top + "/genes_with_combined_extra_seq.gtf";
    const struct {
        const char* name;
        std::function<void()> earlier;  // what the working folder holds before the run
        std::string refusal;            // empty: the run takes the folder
    } cases[] = {
        {"an earlier run with extra sequences",
         [&] {
             prepare_reference_archive(given.string(), {"WTA", "ATAC"}, {"extra.fasta"});
         },
         ""},
        {"an earlier run without", [&] { prepare_reference_archive(given.string(), {"WTA"}, {}); }, ""},
        {"an empty folder", [&] { fs::create_directory(top); }, ""},
        {"files of its own", [&] { write(top + "/genes.gtf", kGtf); }, "(" + top + "/genes.gtf is a file of its own)"},
        {"a folder of its own", [&] { write(top + "/star_index/SA", "x"); },
         "(" + top + "/star_index is a folder of its own)"},
        {"links into another reference", [&] { prepare_reference_archive(other.string(), {"WTA"}, {}); },
         " is a link to " + other.string() + "/"},
        {"an extended GTF beside links into another reference",
         [&] { prepare_reference_archive(other.string(), {"WTA"}, {"extra.fasta"}); },
         " is a link to " + other.string() + "/"},
        {"a link to another reference", [&] { fs::create_directory_symlink(other, top); },
         "(" + top + " is a link to " + other.string() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
        write("extra.fasta", ">EXTRA1\nACGTAC\n");
        c.earlier();
        const std::string before = listing(".");
        try {
            EXPECT_EQ(prepare_reference_archive(given.string(), {"WTA", "ATAC"}, {"extra.fasta"}), extended);
            EXPECT_TRUE(c.refusal.empty()) << "taken";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_FALSE(c.refusal.empty()) << message;
            EXPECT_NE(message.find("already holds a " + top + " folder of another reference"), std::string::npos)
                << message;
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
            EXPECT_EQ(listing("."), before);
            continue;
        }
        const std::string gtf = read(extended);
        EXPECT_EQ(gtf.substr(0, kGtf.size()), kGtf);
        // find and rfind agree only when the EXTRA1 exon row occurs at most once, so the extra
        // sequence is not appended twice.
        EXPECT_EQ(gtf.find("EXTRA1\tspike_in_sequence\texon"), gtf.rfind("EXTRA1\tspike_in_sequence\texon"));
        EXPECT_FALSE(exists(top + "/genes.gtf"));
        for (const auto& entry : fs::directory_iterator(top)) {
            if (!entry.is_symlink()) continue;
            // Each link must point to the same name in the given folder, including links remade
            // from an earlier run.
            EXPECT_EQ(fs::read_symlink(entry.path()), given / entry.path().filename()) << entry.path();
        }
        EXPECT_TRUE(exists(top + "/genome.fasta.gz.fai"));
    }
}
