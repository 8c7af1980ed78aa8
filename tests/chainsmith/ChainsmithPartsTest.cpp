/*
 * Unit tests for the Chainsmith pieces: cutting a read by its CIGAR, parsing the driver's
 * arguments, ranking contigs, reading contig FASTA and alignment files, and building a consensus.
 * The file tests write their inputs into the ScratchDir fixture's directory. parseFasta builds the
 * ContigMap that parseBam then fills with read counts, molecule ids and, when extending, alignment
 * records. consensusWithExtension and refinedSequence work on those alignment records.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChainsmithRun.h"
#include "Consensus.h"
#include "ContigRecords.h"
#include "ReadAlignments.h"
#include "ScratchDir.h"

// Each case cuts the same 10-base read; a clip is kept only where it hangs past a contig end and
// read bases remain to fill it.
TEST(ParseCigar, CutsAlignedPartAndOverhangingClips) {
    struct Case {
        std::string cigar;
        uint64_t refStart, contigLength;
        std::string aligned, left, right;
    };
    const std::string read = "AACCGGTTAC";
    // The left clip "AAC" is kept when the alignment starts at contig position 0 and dropped when
    // it starts at 5, where the clip lies over the contig. The right clip "TAC" is kept when the 7
    // aligned bases end at 13+7=20, the contig's length, and dropped when the contig is 21 long.
    // Insertions and =/X count as aligned read bases, and hard clips consume no read bases.
    const std::vector<Case> cases = {
        {"3S7M", 0, 20, "CGGTTAC", "AAC", ""},
        {"3S7M", 5, 20, "CGGTTAC", "", ""},
        {"7M3S", 13, 20, "AACCGGT", "", "TAC"},
        {"7M3S", 13, 21, "AACCGGT", "", ""},
        {"3S4M3S", 0, 4, "CGGT", "AAC", "TAC"},
        {"4M2I4M", 0, 20, "AACCGGTTAC", "", ""},
        {"5M2D5M3S", 0, 12, "AACCGGTTAC", "", ""},  // deletion moves the contig position by 2: clip kept at 12
        {"5=1X4M", 0, 20, "AACCGGTTAC", "", ""},
        {"2H10M", 0, 20, "AACCGGTTAC", "", ""},
        {"", 0, 20, "", "", ""},
        {"10S", 0, 20, "", "AACCGGTTAC", ""},
        {"M", 0, 20, "", "", ""},         // no digits: length 0
        {"4M12", 0, 20, "AACC", "", ""},  // trailing digits dropped
        // Bad input never reads outside the read:
        {"30M", 0, 20, "AACCGGTTAC", "", ""},                       // longer than the read
        {"12S5M", 0, 20, "", "AACCGGTTAC", ""},                     // clip beyond the read
        {"5M*?5M", 0, 20, "AACCGGTTAC", "", ""},                    // unknown characters ignored
        {"99999999999999999999999M", 0, 20, "AACCGGTTAC", "", ""},  // length saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        // The read name is passed through unchanged, with its commas.
        const ContigAlnRecord r = parseCigar("r1,c,U", read, c.refStart, c.cigar, c.contigLength);
        EXPECT_EQ(r.readName, "r1,c,U");
        EXPECT_EQ(r.alignedSeq, c.aligned);
        EXPECT_EQ(r.leftClip, c.left);
        EXPECT_EQ(r.rightClip, c.right);
    }
    // With an empty read sequence every piece stays empty, whatever the CIGAR asks for.
    const ContigAlnRecord noSequence = parseCigar("r", "", 0, "3S7M", 7);
    EXPECT_EQ(noSequence.alignedSeq + noSequence.leftClip + noSequence.rightClip, "");
}

TEST(DriverArguments, CountsLabelsAndScaling) {
    // Counts parse like base-0 unsigned conversion: a 0x prefix means hex, a leading 0 means
    // octal, leading spaces are skipped, parsing stops at the first non-digit, and text with no
    // digits gives 0.
    EXPECT_EQ(parseCount("0x10"), 16u);
    EXPECT_EQ(parseCount("010"), 8u);
    EXPECT_EQ(parseCount("  250xyz"), 250u);
    EXPECT_EQ(parseCount("abc"), 0u);

    using Labels = std::pair<std::string, std::string>;
    // The labels are the second and third underscore fields of the base name after its last
    // extension is removed, so only ".gz" goes from ".fasta.gz" and a fourth field is ignored. An
    // empty first label is accepted.
    EXPECT_EQ(contigLabels("/runs/a_b/asm_X1_Y2.fa"), Labels("X1", "Y2"));
    EXPECT_EQ(contigLabels("asm_X1_Y2.fasta.gz"), Labels("X1", "Y2.fasta"));
    EXPECT_EQ(contigLabels("asm_X1_Y2_Z3.fa"), Labels("X1", "Y2"));
    EXPECT_EQ(contigLabels("asm__Y2.fa"), Labels("", "Y2"));
    // Each of these is rejected: no second label, an empty second label, or an empty base name
    // after a trailing slash.
    for (const char* bad : {"asm_X1.fa", "asm_X1_.fa", "dir/asm_X1_Y2/"}) {
        EXPECT_FALSE(contigLabels(bad)) << bad;
    }

    // The factor is the first count over the second, or 1 when the second is 0. 250/100 gives 2.0,
    // not 2.5, so the division is done on whole numbers.
    EXPECT_EQ(readScaleFactor(250, 100), 2.0f);
    EXPECT_EQ(readScaleFactor(100, 100), 1.0f);
    EXPECT_EQ(readScaleFactor(250, 0), 1.0f);
    EXPECT_EQ(scaledReadCount(7, 2.0f), 14u);
    // 16777217 is 2^24+1, which a float cannot hold, so the product rounds to 2^24.
    EXPECT_EQ(scaledReadCount(16777217, 1.0f), 16777216u);  // single precision, as the counts were always made
    EXPECT_EQ(scaledReadCount(UINT64_MAX, readScaleFactor(UINT64_MAX, 1)), UINT64_MAX);  // saturates
}

// Contigs are ordered by molecule count, then read count, then length, all descending, and
// zero-read contigs are left out. Here "b" leads with 3 molecules. "c" and "a" tie on 2 molecules
// and 10 reads, and "c" wins on length 350 over 300. "none" is dropped.
TEST(RankContigs, MoleculesThenReadsThenLengthAndSkipsContigsWithoutReads) {
    // Molecule ids are U0..U(n-1), so each contig has exactly n distinct molecules.
    auto contig = [](std::size_t molecules, uint64_t reads, std::size_t length) {
        ContigInfo c;
        c.sequence.assign(length, 'A');
        c.numReads = reads;
        for (std::size_t i = 0; i < molecules; ++i) c.moleculeIds.insert("U" + std::to_string(i));
        return c;
    };
    const ContigMap contigs = {
        {"a", contig(2, 10, 300)}, {"b", contig(3, 4, 200)}, {"c", contig(2, 10, 350)}, {"none", contig(0, 0, 999)}};
    EXPECT_EQ(rankContigs(contigs), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(ScratchDir, ParseFastaReadsPlainAndGzipAlike) {
    // The text before the first header is skipped, and a header's name is its first word. CR
    // characters are dropped and sequence lines are joined. A header with no sequence still makes
    // an empty record.
    const std::string text = "ignored line\n>c1 len=300\nACGT\r\nAC\r\n>c2\n>c1\nGGG\nTT\n>c3\nAAA\n";
    const std::string plain = write("asm_A_B.fa", text);
    const std::string gzipped = (dir / "asm_A_B.fa.gz").string();
    // The same text is written through zlib so that the gzip path must give the identical map.
    gzFile out = gzopen(gzipped.c_str(), "wb");
    gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
    gzclose(out);
    for (const std::string& path : {plain, gzipped}) {
        const ContigMap contigs = parseFasta(path);
        ASSERT_EQ(contigs.size(), 3u);
        EXPECT_EQ(contigs.at("c1").sequence, "GGGTT");  // the last record of a repeated name wins
        EXPECT_EQ(contigs.at("c2").sequence, "");
        EXPECT_EQ(contigs.at("c3").sequence, "AAA");
        for (const auto& [name, c] : contigs) {
            EXPECT_EQ(c.numReads, 0u);
            EXPECT_TRUE(c.moleculeIds.empty() && c.alignments.empty());
        }
    }
    // A missing contig file throws, while an empty file gives an empty map.
    EXPECT_THROW(parseFasta((dir / "missing.fa").string()), std::runtime_error);
    EXPECT_TRUE(parseFasta(write("empty.fa", "")).empty());
}

// A truncated gzip stream must raise an error naming the file rather than return the records read
// before the cut.
TEST_F(ScratchDir, ParseFastaOfAGzipFileCutShortFails) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += ">c" + std::to_string(i) + "\n" + std::string(300, "ACGT"[i % 4]) + "\n";
    const std::string path = (dir / "asm_A_B.fa.gz").string();
    // 200 records of 300 bases at compression level 1. The file is then cut to two thirds of its
    // compressed size.
    gzFile out = gzopen(path.c_str(), "wb1");
    gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
    gzclose(out);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 2 / 3);
    try {
        parseFasta(path);
        ADD_FAILURE() << "a cut contig file was read as complete";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to read file: " + path);
    }
}

TEST_F(ScratchDir, ParseBamCountsAcceptedRecordsAndKeepsSplitAlignments) {
    // The POS field is 1-based. Flags 0 and 256 are counted, while 16, 272, 2048 and 4 (unmapped)
    // are not. "r6,c" has no third comma field, so it gives no molecule and is not counted. ",,X"
    // has empty first fields, yet its third field "X" is taken as the molecule. r2's SA list mixes
    // empty, five-field, zero, non-numeric and oversized entries.
    const std::string sam =
        "@SQ\tSN:c1\tLN:20\n@SQ\tSN:c2\tLN:200\n@SQ\tSN:c9\tLN:30\n"
        "r1,c,U1\t0\tc1\t1\t60\t3S7M\t*\t0\t0\tAACCGGTTAC\t*\tSA:Z:c2,101,+,4S6M,60,0;c3,50,-,10M,60,0;\n"
        "r2,c,U1,/1\t256\tc1\t1\t60\t10M\t*\t0\t0\tAACCGGTTAC\t*\tSA:Z:;;c2,101,+,10M,60;c2,0,+,10M,60,0;"
        "c2,x,+,10M,60,0;c2,99999999999,+,10M,60,0;c2,50,+,10M,60,0\n"
        "r3,c,U2\t272\tc1\t1\t60\t10M\t*\t0\t0\tAACCGGTTAC\t*\n"
        "r4,c,U3\t16\tc1\t1\t60\t10M\t*\t0\t0\tAACCGGTTAC\t*\n"
        "r5,c,U4\t2048\tc1\t1\t60\t10M\t*\t0\t0\tAACCGGTTAC\t*\n"
        "r6,c\t0\tc1\t1\t60\t10M\t*\t0\t0\tAACCGGTTAC\t*\n"
        "r7,c,U5\t4\t*\t0\t0\t*\t*\t0\t0\tAACCGGTTAC\t*\n"
        ",,X\t0\tc9\t5\t60\t10M\t*\t0\t0\tAACCGGTTAC\t*\n";
    const std::string path = write("reads.sam", sam);
    // The same alignment file is parsed with and without extension. Only with extension are
    // alignment records stored and SA entries followed.
    for (const bool extend : {false, true}) {
        SCOPED_TRACE(extend);
        ContigMap contigs = parseFasta(write("asm_A_B.fa", ">c1\nACCGGTTACGGGGGGGGGGG\n"));
        parseBam(path, contigs, extend);
        // The two counted reads are r1 and r2, both of molecule U1.
        EXPECT_EQ(contigs.at("c1").numReads, 2u);
        EXPECT_EQ(contigs.at("c1").moleculeIds, (std::unordered_set<std::string>{"U1"}));
        // A contig named only in the alignments is created with an empty sequence.
        EXPECT_EQ(contigs.at("c9").numReads, 1u);  // named only by the alignments
        EXPECT_EQ(contigs.at("c9").sequence, "");
        EXPECT_EQ(contigs.at("c9").moleculeIds, (std::unordered_set<std::string>{"X"}));
        EXPECT_EQ(contigs.count("c2") == 1, extend);  // reached only through SA entries
        if (!extend) {
            EXPECT_TRUE(contigs.at("c1").alignments.empty());
            continue;
        }
        ASSERT_EQ(contigs.at("c1").alignments.size(), 2u);
        // r1 starts at contig position 0, so its 3-base left clip hangs past the start and is
        // kept.
        EXPECT_EQ(contigs.at("c1").alignments[0].leftClip, "AAC");
        ASSERT_EQ(contigs.at("c2").alignments.size(), 2u);
        // Alignments reached through SA entries add records but no read count.
        EXPECT_EQ(contigs.at("c2").numReads, 0u);
        // SA position 101 is 1-based, so the walk starts at 100. The 4S covers read bases AACC,
        // leaving GGTTAC aligned, and the clip lies inside the contig.
        EXPECT_EQ(contigs.at("c2").alignments[0].alignedSeq, "GGTTAC");  // walked from 100: clip dropped
        EXPECT_EQ(contigs.at("c2").alignments[0].leftClip, "");
        // Of all r2's SA entries, one alignment reaches c2.
        EXPECT_EQ(contigs.at("c2").alignments[1].readName, "r2,c,U1,/1");
        EXPECT_EQ(contigs.at("c2").alignments[1].alignedSeq, "AACCGGTTAC");
    }
}

TEST_F(ScratchDir, ParseBamLeavesMapAloneForMissingFilesAndRefusesDamagedOnes) {
    ContigMap contigs = parseFasta(write("asm_A_B.fa", ">c1\nACGT\n"));
    // A missing alignment file is ignored without an exception.
    parseBam((dir / "missing.bam").string(), contigs, true);
    // The bytes open like a gzip stream and then hold garbage. Parsing throws, and the map keeps
    // its single untouched contig.
    EXPECT_THROW(parseBam(write("garbage.bam", std::string("\x1f\x8b\x08\x04garbage", 11)), contigs, true),
                 std::runtime_error);
    ASSERT_EQ(contigs.size(), 1u);
    EXPECT_EQ(contigs.at("c1").numReads, 0u);
}

TEST(Consensus, RebuildsAndExtendsFromReads) {
    const std::string contig = "ACGTTGCAAGCTTAGGCATCGATCCGATTACGGAT";
    // With no reads the contig comes back unchanged. Left and right clips from a read are
    // prepended and appended.
    EXPECT_EQ(consensusWithExtension({}, contig), contig);
    EXPECT_EQ(consensusWithExtension({{"r", contig, "GA", ""}}, contig), "GA" + contig);
    EXPECT_EQ(consensusWithExtension({{"r", contig, "", "TTC"}}, contig), contig + "TTC");
    // A record with an empty aligned sequence changes nothing. With an empty contig, the reads
    // alone rebuild it.
    EXPECT_EQ(consensusWithExtension({{"r", contig, "", ""}, {"s", "", "", ""}}, contig), contig);
    EXPECT_EQ(consensusWithExtension({{"r", contig, "", ""}, {"s", contig, "", ""}}, ""), contig);

    std::string planted = contig;
    planted[17] = planted[17] == 'A' ? 'C' : 'A';
    // Three reads that agree outvote the single planted base at index 17.
    const std::vector<ContigAlnRecord> reads(3, ContigAlnRecord{"r", contig, "", ""});
    EXPECT_EQ(consensusWithExtension(reads, planted), contig);
}

TEST(Consensus, NonAsciiBytesNeverReachTheAligner) {
    ContigInfo contig;
    contig.sequence = "ACGT\xc3\xa9GGT";
    contig.alignments = {{"r", "ACGTGGT", "", ""}};
    // A non-ASCII byte in the contig or in any clip makes the input fail the check.
    // refinedSequence then returns the contig as it is, even though the clip "\x80" would
    // otherwise have been prepended.
    EXPECT_FALSE(consensusInputIsAscii(contig.alignments, contig.sequence));
    EXPECT_EQ(refinedSequence("c1", contig, consensusWithExtension), contig.sequence);

    contig.sequence = "ACGTAGGT";
    contig.alignments = {{"r", "ACGTAGGT", "\x80", ""}};
    EXPECT_FALSE(consensusInputIsAscii(contig.alignments, contig.sequence));
    EXPECT_EQ(refinedSequence("c1", contig, consensusWithExtension), "ACGTAGGT");
}

TEST(Consensus, AlignerFailurePrintsTheContigUnrefined) {
    ContigInfo contig;
    contig.sequence = "ACGTAGGT";
    contig.alignments = {{"r", "ACGTAGGT", "TT", ""}};
    const auto throwing = [](const std::vector<ContigAlnRecord>&, const std::string&) -> std::string {
        throw std::length_error("sequence too long");
    };
    testing::internal::CaptureStderr();
    // The exception is caught and logged with the contig name and its message, and the unrefined
    // contig is returned. The real function then prepends the "TT" clip.
    EXPECT_EQ(refinedSequence("c1", contig, throwing), "ACGTAGGT");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR    Consensus failed for contig c1: sequence too long"),
              std::string::npos);
    EXPECT_EQ(refinedSequence("c1", contig, consensusWithExtension), "TTACGTAGGT");
}
