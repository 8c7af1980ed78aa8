// Reading MEX archives: Matrix Market members, name lists and feature tables, read from the zip.
#include "SimulateContainer.h"
#include "TestSupport.h"
#include "omnibundle/Mex.h"

namespace omnibundle_test {
namespace {

using namespace omnibundle;

// Dense rows of a CSR matrix of unsigned values.
std::vector<std::vector<double>> dense(const Csr& m) {
    // Every cell starts at zero and only positions named by the stored indices are overwritten, so
    // an index stored twice in one row would show only its last value here.
    std::vector<std::vector<double>> rows(m.rows, std::vector<double>(m.cols, 0));
    // The generic lambda runs the same loop whatever element type the data variant holds; each
    // value is widened to double when assigned.
    std::visit(
        [&](const auto& values) {
            // Row r owns positions indptr[r] up to but not including indptr[r + 1] of indices and
            // values, so indptr needs rows + 1 entries.
            for (std::size_t r = 0; r < m.rows; ++r)
                for (std::uint64_t k = m.indptr[r]; k < m.indptr[r + 1]; ++k) rows[r][m.indices[k]] = values[k];
        },
        m.data);
    return rows;
}

// Each call rewrites m.zip in dir with one member whose bytes are stored exactly as given, gzipped
// or deliberately broken, so a test may call it repeatedly and error messages name
// m.zip:matrix.mtx.gz.
Csr readOne(const fs::path& dir, const std::string& stored, mex::ValueKind kind, bool transpose) {
    const fs::path path = dir / "m.zip";
    simulate::writeZipMembers(path, {{"matrix.mtx.gz", stored}});
    const mex::Archive archive(path.string());
    return mex::read_matrix(archive, "matrix.mtx.gz", kind, transpose);
}

TEST(MexMatrix, ReadsTransposesSortsAndSumsDuplicates) {
    TempDir temp;
    // 3 features x 2 cells, entries out of order, (2, 1) given twice; two gzip members in a row.
    const std::string first = "%%MatrixMarket matrix coordinate integer general\n% comment\n3 2 5\n3 2 7\n";
    const std::string second = "2 1 4\n1 2 1\n2 1 5\n1 1 4294967295\n";
    // The first member ends right after the entry 3 2 7, so the reader must carry on into the
    // second member mid-file to reach the other four of the five announced entries.
    const Csr cells =
        readOne(temp.path(), simulate::gzipText(first) + simulate::gzipText(second), mex::ValueKind::UInt32, true);
    EXPECT_EQ(cells.rows, 2u);
    EXPECT_EQ(cells.cols, 3u);
    // Transposed to 2 cells x 3 features: cell 1 gets feature 1 = 4294967295 and feature 2 = 4 + 5
    // = 9; cell 2 gets feature 1 = 1 and feature 3 = 7. The first value is the largest UInt32 and
    // is accepted as it is.
    EXPECT_EQ(dense(cells), (std::vector<std::vector<double>>{{4294967295.0, 9, 0}, {1, 0, 7}}));
    // Column indices come out ascending within each row although the file lists them in another
    // order.
    EXPECT_EQ(cells.indices, (std::vector<std::uint32_t>{0, 1, 0, 2}));
    // One member and no transpose, so the rows are the file's 3 features.
    const Csr features = readOne(temp.path(), simulate::gzipText(first + second), mex::ValueKind::UInt32, false);
    EXPECT_EQ(dense(features), (std::vector<std::vector<double>>{{4294967295.0, 1}, {9, 0}, {0, 7}}));
}

TEST(MexMatrix, FeatureMajorFilesAndDuplicatesSummedInFileOrder) {
    TempDir temp;
    // Sorted by feature, then cell (the transpose's rows come out in order); cell 1 holds feature 1
    // twice, so the later cells move up once the duplicate is summed.
    const std::string sorted =
        "%%MatrixMarket matrix coordinate integer general\n3 3 6\n1 1 2\n1 1 3\n1 2 5\n2 2 6\n3 1 7\n3 3 8\n";
    const Csr cells = readOne(temp.path(), simulate::gzipText(sorted), mex::ValueKind::UInt32, true);
    // Traced: cell 1 gets feature 1 = 2 + 3 = 5 and feature 3 = 7; cell 2 gets 5 and 6; cell 3
    // gets 8.
    EXPECT_EQ(dense(cells), (std::vector<std::vector<double>>{{5, 0, 7}, {5, 6, 0}, {0, 0, 8}}));
    EXPECT_EQ(cells.indices, (std::vector<std::uint32_t>{0, 2, 0, 1, 2}));
    // Six entry lines in the file but five stored entries: two for each of the first two cells and
    // one for the last.
    EXPECT_EQ(cells.indptr, (std::vector<std::uint64_t>{0, 2, 4, 5}));
    // Real duplicates are summed in file order: (1e8 + 1) - 1e8 is 0 in single precision, where
    // another order would give 1.
    const std::string reals = "%%MatrixMarket matrix coordinate real general\n1 2 4\n1 2 1\n1 1 1e8\n1 1 1\n1 1 -1e8\n";
    const Csr summed = readOne(temp.path(), simulate::gzipText(reals), mex::ValueKind::Float32, false);
    // Column 1 holds the lone 1; column 0 sums 1e8, 1 and -1e8 to 0.
    EXPECT_EQ(dense(summed), (std::vector<std::vector<double>>{{0, 1}}));
}

TEST(MexMatrix, ValueFieldsAndKinds) {
    TempDir temp;
    const auto read = [&](const std::string& text, mex::ValueKind kind) {
        // No transpose, so the dense rows match the file's rows.
        return dense(readOne(temp.path(), simulate::gzipText(text), kind, false));
    };
    // Exponent notation is accepted in real fields.
    EXPECT_EQ(
        read("%%MatrixMarket matrix coordinate real general\n1 2 2\n1 1 0.25\n1 2 -3e1\n", mex::ValueKind::Float32),
        (std::vector<std::vector<double>>{{0.25, -30}}));
    // Pattern entries carry no value; the one listed position (2, 1) reads as 1 in a 2 x 1 matrix.
    EXPECT_EQ(read("%%MatrixMarket matrix coordinate pattern general\n2 1 1\n2 1\n", mex::ValueKind::UInt8),
              (std::vector<std::vector<double>>{{0}, {1}}));
    // A real field is accepted for an integer kind when its value has no fractional part.
    EXPECT_EQ(read("%%MatrixMarket matrix coordinate real general\n1 1 1\n1 1 12.0\n", mex::ValueKind::UInt32),
              (std::vector<std::vector<double>>{{12}}));
    // CRLF line ends are accepted, and a 0 x 0 matrix gives no dense rows.
    EXPECT_EQ(read("%%MatrixMarket matrix coordinate integer general\r\n0 0 0\r\n", mex::ValueKind::UInt32).size(), 0u);
}

TEST(MexMatrix, MalformedMembersNameTheMemberAndLine) {
    const std::string header = "%%MatrixMarket matrix coordinate integer general\n";
    // The payload still decompresses fully, so only the trailer's check can catch the flipped bit.
    std::string badCrc = simulate::gzipText(header + "1 1 1\n1 1 1\n");
    badCrc[badCrc.size() - 8] ^= 1;  // the first byte of the trailer's CRC
    struct Case {
        std::string stored;
        mex::ValueKind kind;
        // Searched for inside the exception message, so a case may give just its distinctive part.
        std::string message;
    };
    const Case cases[] = {
        {simulate::gzipText("%%MatrixMarket matrix array real general\n1 1\n1\n"), mex::ValueKind::UInt32,
         "m.zip:matrix.mtx.gz:1: only 'coordinate ... general'"},
        {simulate::gzipText("hello\n"), mex::ValueKind::UInt32, ":1: not a Matrix Market header"},
        {simulate::gzipText(header + "2 2 3\n1 1 1\n2 2 1\n"), mex::ValueKind::UInt32,
         "holds 2 entries where the size line announces 3"},
        {simulate::gzipText(header + "2 2 1\n1 1 1\n2 2 1\n"), mex::ValueKind::UInt32, ":4: more entries"},
        {simulate::gzipText(header + "2 2 1\n3 1 1\n"), mex::ValueKind::UInt32, ":3: row index 3 outside 1..2"},
        {simulate::gzipText(header + "2 2 1\n1 0 1\n"), mex::ValueKind::UInt32, ":3: column index 0 outside"},
        {simulate::gzipText(header + "2 2 1\n1 1 -1\n"), mex::ValueKind::UInt32, ":3: negative value"},
        {simulate::gzipText(header + "2 2 1\n1 1 4294967296\n"), mex::ValueKind::UInt32, ":3: value past 4294967295"},
        {simulate::gzipText(header + "2 2 1\n1 1 256\n"), mex::ValueKind::UInt8, ":3: value past 255"},
        {simulate::gzipText(header + "2 2 2\n1 1 200\n1 1 56\n"), mex::ValueKind::UInt8, "sum past 255"},
        {simulate::gzipText("%%MatrixMarket matrix coordinate real general\n2 2 1\n1 1 1.5\n"), mex::ValueKind::UInt32,
         ":3: fractional value"},
        {simulate::gzipText(header + "2 2 1\n1 1 1 9\n"), mex::ValueKind::UInt32, ":3: an entry line holds more"},
        {simulate::gzipText(header), mex::ValueKind::UInt32, "the size line is missing"},
        {simulate::gzipText(header + "1 1 2000000000000000000\n1 1 1\n"), mex::ValueKind::UInt32,
         "holds 1 entries where the size line announces 2000000000000000000"},
        {simulate::gzipText(header + "2 2 1\n1 1 1\n").substr(0, 40), mex::ValueKind::UInt32, "truncated"},
        {"not gzip at all", mex::ValueKind::UInt32, "is not valid gzip data"},
        {badCrc, mex::ValueKind::UInt32, "is not valid gzip data: incorrect data check"},
        {"", mex::ValueKind::UInt32, "truncated"},
    };
    TempDir temp;
    // Every case rewrites the same m.zip, so no case sees another's member.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            readOne(temp.path(), c.stored, c.kind, true);
            // Reached only when the read returns without throwing.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The same text with the optional gzip header fields set: extra field, file name and comment.
std::string withHeaderFields(const std::string& member) {
    // The first 10 bytes are the fixed gzip header, whose flag byte is at offset 3.
    std::string out = member.substr(0, 10);
    // Sets the gzip flags for an extra field, a file name and a comment, which the reader must
    // then skip in that order before the compressed data.
    out[3] = static_cast<char>(out[3] | 0x04 | 0x08 | 0x10);
    // The extra field comes first, led by its two-byte little-endian length.
    out += std::string("\x05\x00", 2) + "AB\x01\x00x";
    // The explicit lengths take in each string's terminating zero byte, which ends the name and
    // the comment fields.
    out += std::string("matrix.mtx", 11) + std::string("made here", 10);
    // The compressed data and trailer follow unchanged; the trailer's check covers only the
    // uncompressed text, so it stays valid.
    return out + member.substr(10);
}

TEST(MexGzip, MembersReadWhole) {
    // Text that compresses well and ends in a long match, in several members, read in pieces of
    // many sizes: every piece ends elsewhere relative to the members' ends and trailers.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i % 97) + " 1 1\n";
    const std::string big = text + std::string(300000, 'a');
    std::string noise;
    std::uint64_t state = 1;
    for (int i = 0; i < 1100000; ++i) {
        // A 64-bit linear congruential step whose top byte feeds the noise, giving 1100000 bytes
        // with no repeating pattern, unlike big.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        noise += static_cast<char>(state >> 56);
    }
    struct Case {
        std::string stored;
        std::string text;
    };
    // Cases: a two-byte member and an empty member before big, big with optional header fields, a
    // lone empty member that must read as nothing, and noise members around a short one.
    const std::vector<Case> cases = {
        {simulate::gzipText(big), big},
        {simulate::gzipText("ab") + simulate::gzipText("") + simulate::gzipText(big), "ab" + big},
        {withHeaderFields(simulate::gzipText(big)), big},
        {simulate::gzipText(""), ""},
        {simulate::gzipText(noise) + simulate::gzipText("tail\n") + simulate::gzipText(noise),
         noise + "tail\n" + noise},
    };
    TempDir temp;
    const fs::path path = temp.path() / "g.zip";
    for (std::size_t c = 0; c < cases.size(); ++c) {
        simulate::writeZipMembers(path, {{"m.gz", cases[c].stored}});
        const mex::Archive archive(path.string());
        // A fresh reader per piece size starts at the member's beginning; piece sizes run from 1
        // byte to 1 MiB.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            SCOPED_TRACE("case " + std::to_string(c) + ", pieces of " + std::to_string(piece));
            mex::GzipMemberReader reader(archive, "m.gz");
            std::string got, buffer(piece, '\0');
            // read returns the count of bytes placed in the buffer, and 0 only at the end of the
            // data, which ends the loop.
            try {
                while (const std::size_t n = reader.read(buffer.data(), piece)) got.append(buffer, 0, n);
            } catch (const std::runtime_error& e) {
                // An error is recorded, but the comparisons below still run on whatever was read
                // before it.
                ADD_FAILURE() << e.what();
            }
            EXPECT_EQ(got.size(), cases[c].text.size());
            // Compared through EXPECT_TRUE so that a mismatch does not print both multi-megabyte
            // texts.
            EXPECT_TRUE(got == cases[c].text);
        }
    }
}

TEST(MexArchive, MissingArchivesMembersAndShortFeatureLines) {
    TempDir temp;
    const fs::path notZip = temp.path() / "plain.zip";
    std::ofstream(notZip) << "plain text";
    // A file that exists but is not a zip archive is refused when the archive is opened, as is a
    // missing file on the next line.
    EXPECT_THROW(mex::Archive(notZip.string()), std::runtime_error);
    EXPECT_THROW(mex::Archive((temp.path() / "absent.zip").string()), std::runtime_error);
    const fs::path path = temp.path() / "a.zip";
    simulate::writeZipOfGzipMembers(path,
                                    {{"barcodes.tsv.gz", " c1 \r\nc2\tx\n"}, {"features.tsv.gz", "g1\tG1\tx\ng2\n"}});
    const mex::Archive archive(path.string());
    // Surrounding spaces and the CR are trimmed, but the tab and the text after it stay part of
    // the second name.
    EXPECT_EQ(mex::read_names(archive, "barcodes.tsv.gz"), (std::vector<std::string>{"c1", "c2\tx"}));
    try {
        // The second feature line holds one column where two are required, and the error names
        // that member and line.
        mex::read_two_columns(archive, "features.tsv.gz");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("features.tsv.gz:2"), std::string::npos) << e.what();
    }
    try {
        // The archive has no such member, which read_names reports by name.
        mex::read_names(archive, "matrix.mtx.gz");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("has no member matrix.mtx.gz"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace omnibundle_test
