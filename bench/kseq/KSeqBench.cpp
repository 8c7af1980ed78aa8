// FASTQ records per second through the record reader, from a plain and a BGZF file of 400,000 records of
// 100 bases (the reader's whole work: framing checks, name, comment, sequence and quality).
#include <benchmark/benchmark.h>
#include <htslib/bgzf.h>

#include <random>
#include <stdexcept>
#include <string>

#include "../common/BenchSupport.h"
#include "KSeq.h"

namespace {

// Each pass checks its record count against RECORDS, so a reader that stops early or skips a
// record is reported as an error rather than as a faster time.
constexpr std::size_t RECORDS = 400000;
constexpr std::size_t LENGTH = 100;

// Members initialise in declaration order, so scratch exists before plain and bgzf take their
// paths from it.
struct Inputs {
    BenchScratch scratch{"kseq_bench_"};
    std::string plain = (scratch.path / "reads.fastq").string();
    std::string bgzf = (scratch.path / "reads.fastq.gz").string();
    std::size_t bytes = 0;

    Inputs() {
        // The fixed seed 5 gives the same bases and qualities on every run; qualities are '#' plus
        // 0 to 39, so they span '#' to 'J'.
        std::mt19937 random(5);
        std::string text;
        for (std::size_t i = 0; i < RECORDS; ++i) {
            text += "@read" + std::to_string(i) + " 1:N:0:ACGTACGT\n";
            for (std::size_t b = 0; b < LENGTH; ++b) text += "ACGT"[random() % 4];
            text += "\n+\n";
            for (std::size_t b = 0; b < LENGTH; ++b) text += static_cast<char>('#' + random() % 40);
            text += '\n';
        }
        // bytes is the uncompressed text size, so the bytes-per-second figure for the BGZF case
        // counts text delivered, not compressed bytes read.
        bytes = text.size();
        // Mode "wu" writes uncompressed output through the same BGZF calls, so the two files hold
        // identical text.
        write(plain, "wu", text);
        write(bgzf, "w", text);
    }

    static void write(const std::string& path, const char* mode, const std::string& text) {
        BGZF* file = bgzf_open(path.c_str(), mode);
        // bgzf_close is still called after a failed write, and a failure to open, write or close
        // throws.
        const bool written = file && bgzf_write(file, text.data(), text.size()) >= 0;
        if (!file || bgzf_close(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
    }
};

const Inputs& inputs() {
    static const Inputs made;
    return made;
}

void BM_ReadFastq(benchmark::State& state, bool compressed) {
    const Inputs& in = inputs();
    const std::string& path = compressed ? in.bgzf : in.plain;
    for (auto _ : state) {
        BGZF* handle = bgzf_open(path.c_str(), "r");
        std::size_t records = 0;
        {
            // The stream lives in its own block so that it is destroyed before bgzf_close releases
            // the handle it reads from.
            klibpp::KStream stream(handle, bgzf_read);
            stream.requireFastq();
            klibpp::KSeq record;
            while (stream >> record) ++records;
            // End of input is required as well as the full count, because the read loop also stops
            // on a record it cannot accept.
            if (!stream.endOfInput() || records != RECORDS) state.SkipWithError("the reader stopped short");
        }
        bgzf_close(handle);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RECORDS));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

BENCHMARK_CAPTURE(BM_ReadFastq, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadFastq, bgzf, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
