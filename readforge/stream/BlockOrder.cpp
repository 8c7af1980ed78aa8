#include "BlockOrder.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace {

// The four-line records of a FASTQ text, as views into it.
std::vector<std::string_view> fastqRecords(const std::string& text) {
    std::vector<std::string_view> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        for (int line = 0; line < 4; ++line) {
            const size_t newline = text.find('\n', end);
            if (newline == std::string::npos) {
                throw std::logic_error("An annotated record text does not end with a whole FASTQ record");
            }
            end = newline + 1;
        }
        records.emplace_back(text.data() + start, end - start);
        start = end;
    }
    return records;
}

}  // namespace

void BlockOrder::add(RecordBlock&& block, std::vector<RecordPair>& ready) {
    if (!block.position) {
        _late.push_back(std::move(block.texts));
        return;
    }
    const ChunkPosition& position = *block.position;
    _held.emplace(std::make_tuple(position.file, position.sequence, block.part),
                  Held{std::move(block.texts), block.chunkEnd, block.chunkEnd && position.last});
    release(ready);
}

void BlockOrder::release(std::vector<RecordPair>& ready) {
    while (true) {
        const auto next = _held.find({_nextFile, _nextSequence, _nextPart});
        if (next == _held.end()) {
            return;
        }
        Held held = std::move(next->second);
        _held.erase(next);
        ready.push_back(std::move(held.texts));
        if (held.fileEnd) {
            ++_nextFile;
            _nextSequence = 0;
            _nextPart = 0;
        } else if (held.chunkEnd) {
            ++_nextSequence;
            _nextPart = 0;
        } else {
            ++_nextPart;
        }
    }
}

RecordPair BlockOrder::takeLateSorted() {
    using Record = std::pair<std::string_view, std::string_view>;  // R2 record, R1 record
    std::vector<Record> records;
    for (const RecordPair& texts : _late) {
        const std::vector<std::string_view> r2 = fastqRecords(texts.second);
        const std::vector<std::string_view> r1 = fastqRecords(texts.first);
        if (!r1.empty() && r1.size() != r2.size()) {
            throw std::logic_error("An annotated block holds different numbers of R1 and R2 records");
        }
        for (size_t i = 0; i < r2.size(); ++i) {
            records.emplace_back(r2[i], r1.empty() ? std::string_view() : r1[i]);
        }
    }
    std::sort(records.begin(), records.end());
    RecordPair sorted;
    for (const auto& [r2, r1] : records) {
        sorted.second.append(r2);
        sorted.first.append(r1);
    }
    _late.clear();
    return sorted;
}
