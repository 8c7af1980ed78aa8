/*
 * Builds a random genome from a seeded SimRandom, writes it as FASTA and GTF, samples reads from
 * it with a record of where each came from, and writes those reads as FASTQ plus tab-separated
 * truth tables. GenomeBuilder fills each nuclear contig left to right, moving a cursor past each
 * gene it places. After every gene exists it writes splice motifs into the sequence, then sorts
 * genes by contig order and start. ReadSampler walks that sorted gene list: exonic reads per
 * transcript first, then intronic reads per gene, then intergenic reads, all drawn from one engine
 * seeded from ReadSpec, so the output depends on this call order. Coordinates are 1-based and
 * inclusive, which is why every sequence index subtracts 1.
 */
#include "SimulateGenome.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "SimRandom.h"

namespace simulate {

namespace {

// With the cursor starting here and the limit at length minus this margin, a contig of 2000 bases
// or fewer gets limit 0, so no gene fits on it.
constexpr uint32_t CONTIG_MARGIN = 2000;  // bases kept free at both ends of a contig

// Exon and intron sizes of one gene shape.
struct GeneShape {
    // Left at 0 in ORDINARY_SHAPE; every caller sets it before laying out exons.
    uint32_t exons;
    uint32_t exonMin, exonMax;
    uint32_t lastExonMin, lastExonMax;
    uint32_t intronMin, intronMax;
};

// No exons yet, inner exons 100–400 bases, a longer last exon of 500–1200, introns of 150–2000.
constexpr GeneShape ORDINARY_SHAPE{0, 100, 400, 500, 1200, 150, 2000};

// Holds the per-contig placement state (_cursor, _limit) and the running ID counters while one
// GenomeTruth is assembled; build() is meant to be called once, since it moves _truth out.
class GenomeBuilder {
public:
    explicit GenomeBuilder(const GenomeSpec& spec) : _spec(spec), _rng(spec.seed) {}

    // Splice motifs are written only after all contigs are built because they edit sequences in
    // place. The stable sort keeps insertion order for genes with equal starts, and it ranks
    // contigs by their position in the contig list, not by name.
    GenomeTruth build() {
        if (_spec.contigLengths.empty()) throw std::invalid_argument("GenomeSpec needs at least one nuclear contig");
        for (size_t i = 0; i < _spec.contigLengths.size(); ++i) buildNuclearContig(i);
        if (_spec.mitoLength > 0) buildMitochondrialContig();
        for (const GeneTruth& gene : _truth.genes) writeSpliceMotifs(gene);
        std::stable_sort(_truth.genes.begin(), _truth.genes.end(), [this](const GeneTruth& a, const GeneTruth& b) {
            const size_t ia = contigIndex(a.contig), ib = contigIndex(b.contig);
            return ia != ib ? ia < ib : a.span.start < b.span.start;
        });
        return std::move(_truth);
    }

private:
    // Returns contigs.size() for an unknown name, which makes the sort place such genes last.
    size_t contigIndex(const std::string& name) const {
        for (size_t i = 0; i < _truth.contigs.size(); ++i)
            if (_truth.contigs[i].name == name) return i;
        return _truth.contigs.size();
    }

    // The contig sequence is drawn before any gene, so its length fixes how far the random stream
    // has advanced. Special genes go on the first contig and VDJ genes on the last, ahead of the
    // ordinary genes; with a single contig all of them share it.
    void buildNuclearContig(size_t index) {
        const uint32_t length = _spec.contigLengths[index];
        ContigTruth contig{_spec.contigPrefix + std::to_string(index + 1), _rng.bases(length)};
        _truth.contigs.push_back(std::move(contig));
        const std::string& name = _truth.contigs.back().name;
        // Example: a 20000-base contig gives limit 18000 and cursor 2000.
        _limit = length > CONTIG_MARGIN ? length - CONTIG_MARGIN : 0;
        _cursor = CONTIG_MARGIN;
        if (index == 0 && _spec.antisensePair) placeAntisensePair(name);
        if (index == 0 && _spec.overlappingPair) placeOverlappingPair(name);
        if (index + 1 == _spec.contigLengths.size() && _spec.vdjGenes) placeVdjGenes(name);
        for (uint32_t g = 0; g < _spec.genesPerContig; ++g) {
            // The strand and exon count are drawn before the gene is placed, so changing the order
            // of these draws changes every later gene.
            const char strand = _rng.chance(0.5) ? '+' : '-';
            GeneShape shape = ORDINARY_SHAPE;
            shape.exons = static_cast<uint32_t>(_rng.between(2, 5));
            const std::string geneName = nextOrdinaryName();
            // The first gene that does not fit ends the contig, so a contig can hold fewer than
            // genesPerContig genes. Its name number is spent anyway: if GENE004 fails, the next
            // contig begins with GENE005.
            if (!placeGene(name, geneName, "protein_coding", strand, GeneKind::Ordinary, shape)) break;
            addSkippingIsoform(_truth.genes.back());
        }
    }

    // The count is shared across contigs; past 999 the name simply grows a fourth digit.
    std::string nextOrdinaryName() {
        char text[16];
        snprintf(text, sizeof(text), "GENE%03u", ++_ordinaryCount);
        return text;
    }

    // Lays exons out from `start`; returns false when the gene would pass the contig's limit.
    bool layOutExons(uint32_t start, const GeneShape& shape, std::vector<Interval>& exons) {
        // Needs shape.exons of at least one, because back() is read at the end. Example: start
        // 3000 with two exons, a first exon of 200, an intron of 500 and a last exon of 800 gives
        // [3000,3199] and [3700,4499]. The random draws are spent even when the check fails.
        uint32_t position = start;
        for (uint32_t e = 0; e < shape.exons; ++e) {
            const bool last = e + 1 == shape.exons;
            const uint32_t length = static_cast<uint32_t>(last ? _rng.between(shape.lastExonMin, shape.lastExonMax)
                                                               : _rng.between(shape.exonMin, shape.exonMax));
            exons.push_back({position, position + length - 1});
            position += length;
            if (!last) position += static_cast<uint32_t>(_rng.between(shape.intronMin, shape.intronMax));
        }
        // Only the gene's end is checked; its start always lies past the cursor.
        return exons.back().end <= _limit;
    }

    // Exons are laid out 5' to 3'; for a '-' gene they are mirrored so that the long last exon is at the 3' end.
    static void orientExons(std::vector<Interval>& exons, char strand) {
        // Exons were laid out with the long last exon at the high end. Mirroring within the same
        // span moves it to the low end, which is the 3' end of a '-' gene.
        if (strand == '+') return;
        const uint32_t first = exons.front().start, last = exons.back().end;
        // Example: span 1000–2000, exon [1000,1199] becomes [1801,2000]. The reverse restores
        // ascending genomic order, so for a '-' gene the first element is the 3'-most exon.
        for (Interval& exon : exons) exon = {first + last - exon.end, first + last - exon.start};
        std::reverse(exons.begin(), exons.end());
    }

    // Gene IDs come from one counter over all kinds, including VDJ and mitochondrial genes. The
    // span needs the exons in ascending order. The returned reference is only good until the next
    // gene is pushed.
    GeneTruth& addGene(const std::string& contig, const std::string& name, const std::string& type, char strand,
                       GeneKind kind, std::vector<Interval> exons) {
        ++_geneCount;
        char id[32];
        snprintf(id, sizeof(id), "SIMG%05u", _geneCount);
        GeneTruth gene;
        gene.id = id;
        gene.name = name;
        gene.type = type;
        gene.contig = contig;
        gene.strand = strand;
        gene.kind = kind;
        gene.span = {exons.front().start, exons.back().end};
        gene.transcripts.push_back(makeTranscript(name, 1, std::move(exons)));
        _truth.genes.push_back(std::move(gene));
        return _truth.genes.back();
    }

    // Isoform 1 gives the name GENE001-201 and isoform 2 gives GENE001-202; transcript IDs use
    // their own counter across all genes.
    TranscriptTruth makeTranscript(const std::string& geneName, uint32_t isoform, std::vector<Interval> exons) {
        char id[32];
        snprintf(id, sizeof(id), "SIMT%05u", ++_transcriptCount);
        return {id, geneName + "-" + std::to_string(200 + isoform), std::move(exons)};
    }

    bool placeGene(const std::string& contig, const std::string& name, const std::string& type, char strand,
                   GeneKind kind, const GeneShape& shape) {
        std::vector<Interval> exons;
        // A gap of 500–3000 bases past the previous gene keeps genes from touching.
        const uint32_t start = _cursor + static_cast<uint32_t>(_rng.between(500, 3000));
        // On failure the cursor stays where it was and no gene is added.
        if (!layOutExons(start, shape, exons)) return false;
        orientExons(exons, strand);
        addGene(contig, name, type, strand, kind, exons);
        // Mirroring keeps the span, so back().end is the gene's highest coordinate on either
        // strand.
        _cursor = exons.back().end;
        return true;
    }

    // A second transcript that skips one inner exon, for half of the genes with three or more exons.
    void addSkippingIsoform(GeneTruth& gene) {
        const std::vector<Interval>& exons = gene.transcripts.front().exons;
        // Because of short-circuiting, genes with fewer than three exons draw no random number
        // here.
        if (exons.size() < 3 || !_rng.chance(0.5)) return;
        std::vector<Interval> skipping = exons;
        // The index runs from 1 to size−2, so the first and last exons are always kept; with four
        // exons, index 1 or 2 is removed. The copy is made before push_back touches the transcript
        // list.
        skipping.erase(skipping.begin() + static_cast<long>(_rng.between(1, exons.size() - 2)));
        gene.transcripts.push_back(makeTranscript(gene.name, 2, std::move(skipping)));
    }

    // A '+' gene and a '-' gene whose 3' ends overlap (tail to tail).
    void placeAntisensePair(const std::string& contig) {
        // Neither gene gets a skipping isoform, and if either layout fails, neither gene is added.
        GeneShape shape = ORDINARY_SHAPE;
        shape.exons = 3;
        const uint32_t start = _cursor + 1000;
        std::vector<Interval> sense;
        if (!layOutExons(start, shape, sense)) return;
        const Interval lastSense = sense.back();
        std::vector<Interval> antisense;
        shape.exons = 2;
        // Starting at the middle of the sense gene's last exon and then mirroring puts the
        // antisense gene's long 3' exon at its low end, over the sense gene's 3' exon. Example:
        // last sense exon [5000,5799] gives an antisense start of 5400.
        if (!layOutExons(lastSense.start + lastSense.length() / 2, shape, antisense)) return;
        orientExons(antisense, '-');
        addGene(contig, "PAIRA", "protein_coding", '+', GeneKind::Antisense, sense);
        addGene(contig, "PAIRA-AS1", "antisense", '-', GeneKind::Antisense, antisense);
        // The cursor moves past whichever gene reaches further.
        _cursor = std::max(sense.back().end, antisense.back().end);
    }

    // Two '+' genes; the second starts inside the last exon of the first.
    void placeOverlappingPair(const std::string& contig) {
        GeneShape shape = ORDINARY_SHAPE;
        shape.exons = 3;
        std::vector<Interval> first;
        if (!layOutExons(_cursor + 1000, shape, first)) return;
        std::vector<Interval> second;
        shape.exons = 2;
        // Both genes are '+', so no mirroring is needed; the second starts a third of the way into
        // the first gene's last exon.
        if (!layOutExons(first.back().start + first.back().length() / 3, shape, second)) return;
        addGene(contig, "OVLA", "protein_coding", '+', GeneKind::Overlapping, first);
        addGene(contig, "OVLB", "protein_coding", '+', GeneKind::Overlapping, second);
        _cursor = std::max(first.back().end, second.back().end);
    }

    // Genes are placed in table order through placeGene, always on '+'. Single-exon shapes use
    // only the last-exon range, so their zero inner and intron bounds are never read. The first
    // gene that does not fit drops the rest of the table.
    void placeVdjGenes(const std::string& contig) {
        struct VdjGene {
            const char* name;
            const char* type;
            GeneShape shape;
        };
        static const VdjGene genes[] = {
            {"TRAV1", "TR_V_gene", {2, 40, 60, 300, 340, 120, 300}},
            {"TRAJ1", "TR_J_gene", {1, 0, 0, 55, 65, 0, 0}},
            {"TRAC", "TR_C_gene", {3, 90, 150, 400, 700, 150, 600}},
            {"TRBV1", "TR_V_gene", {2, 40, 60, 300, 340, 120, 300}},
            {"TRBC1", "TR_C_gene", {3, 90, 150, 400, 700, 150, 600}},
            {"IGHV1", "IG_V_gene", {2, 40, 60, 300, 340, 120, 300}},
            {"IGHJ1", "IG_J_gene", {1, 0, 0, 50, 60, 0, 0}},
            {"IGHM", "IG_C_gene", {4, 150, 330, 400, 800, 150, 600}},
            {"IGKC", "IG_C_gene", {1, 0, 0, 320, 500, 0, 0}},
        };
        for (const VdjGene& gene : genes)
            if (!placeGene(contig, gene.name, gene.type, '+', GeneKind::Vdj, gene.shape)) return;
    }

    // Gene positions are fixed, and no random numbers are drawn here apart from the sequence.
    // MT-ND1 takes 500–1455, MT-CO1 1756–3297 and MT-ND6 3598–4122; a gene is skipped, along with
    // all after it, unless its end plus 200 stays within mitoLength. For example, MT-ND6 needs a
    // mitoLength of at least 4323.
    void buildMitochondrialContig() {
        _truth.contigs.push_back({"chrM", _rng.bases(_spec.mitoLength)});
        struct MitoGene {
            const char* name;
            char strand;
            uint32_t length;
        };
        static const MitoGene genes[] = {{"MT-ND1", '+', 956}, {"MT-CO1", '+', 1542}, {"MT-ND6", '-', 525}};
        uint32_t position = 500;
        for (const MitoGene& gene : genes) {
            if (position + gene.length + 200 > _spec.mitoLength) return;
            addGene("chrM", gene.name, "protein_coding", gene.strand, GeneKind::Mitochondrial,
                    {{position, position + gene.length - 1}});
            position += gene.length + 300;
        }
    }

    // GT...AG on the transcribed strand of every intron, so that aligners see canonical junctions.
    void writeSpliceMotifs(const GeneTruth& gene) {
        // CT at the intron's low end and AC at its high end are the reverse complements of GT and
        // AG, so '-' genes read GT...AG on their own strand.
        std::string& sequence = _truth.contigs[contigIndex(gene.contig)].sequence;
        const char* donor = gene.strand == '+' ? "GT" : "CT";
        const char* acceptor = gene.strand == '+' ? "AG" : "AC";
        for (const TranscriptTruth& transcript : gene.transcripts)
            for (size_t e = 0; e + 1 < transcript.exons.size(); ++e) {
                const uint32_t intronStart = transcript.exons[e].end + 1, intronEnd = transcript.exons[e + 1].start - 1;
                // Introns shorter than five bases are skipped so the two motifs cannot overlap.
                if (intronEnd < intronStart + 4) continue;
                // The index intronStart−1 covers the first two intron bases; intronEnd−2 covers
                // the last two. Reads sampled later see these edited bases.
                sequence.replace(intronStart - 1, 2, donor);
                sequence.replace(intronEnd - 2, 2, acceptor);
            }
    }

    // Held by reference, so the spec must outlive the builder.
    const GenomeSpec& _spec;
    SimRandom _rng;
    GenomeTruth _truth;
    uint32_t _cursor = 0;
    uint32_t _limit = 0;
    uint32_t _geneCount = 0;
    uint32_t _transcriptCount = 0;
    uint32_t _ordinaryCount = 0;
};

// Binary mode keeps the '\n' line ends unchanged on every platform.
std::ofstream openForWriting(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot open " + path.string() + " for writing");
    return out;
}

// Every writer ends with this, so a failed write surfaces as an exception instead of a truncated
// file.
void finish(std::ofstream& out, const std::filesystem::path& path) {
    out.close();  // a failed close (a delayed write error) is a failure too
    if (!out) throw std::runtime_error("Failed writing " + path.string());
}

// The flavor picks the attribute keys: every flavor except GeneBiotype writes *_type, and every
// flavor except GeneType writes *_biotype. Transcript-level types repeat the gene type. An
// exonNumber of 0 means no exon_number field, as used by the gene and transcript lines.
std::string gtfAttributes(const GeneTruth& gene, const TranscriptTruth* transcript, size_t exonNumber,
                          GtfFlavor flavor) {
    std::string text = "gene_id \"" + gene.id + "\";";
    if (transcript) text += " transcript_id \"" + transcript->id + "\";";
    const auto addType = [&](const char* level) {
        if (flavor != GtfFlavor::GeneBiotype) text += std::string(" ") + level + "_type \"" + gene.type + "\";";
        if (flavor != GtfFlavor::GeneType) text += std::string(" ") + level + "_biotype \"" + gene.type + "\";";
    };
    addType("gene");
    text += " gene_name \"" + gene.name + "\";";
    if (transcript) {
        addType("transcript");
        text += " transcript_name \"" + transcript->name + "\";";
    }
    if (exonNumber > 0) text += " exon_number " + std::to_string(exonNumber) + ";";
    return text;
}

void writeGtfLine(std::ostream& out, const GeneTruth& gene, const char* feature, Interval where,
                  const std::string& attributes) {
    // Source is "simulate"; score and frame are '.'.
    out << gene.contig << "\tsimulate\t" << feature << '\t' << where.start << '\t' << where.end << "\t.\t"
        << gene.strand << "\t.\t" << attributes << '\n';
}

// ----- read sampling -----

// Genomic blocks of `length` bases starting `offset` bases into the exons, counted in ascending genomic order.
std::vector<Interval> splicedBlocks(const std::vector<Interval>& exons, uint32_t offset, uint32_t length) {
    // Example: exons [100,199] and [300,399], offset 80, length 50: the first exon gives [180,199]
    // (20 bases), and the remaining 30 give [300,329]. If the exons run out, fewer bases are
    // returned.
    std::vector<Interval> blocks;
    for (const Interval& exon : exons) {
        if (length == 0) break;
        if (offset >= exon.length()) {
            offset -= exon.length();
            continue;
        }
        const uint32_t take = std::min(length, exon.length() - offset);
        blocks.push_back({exon.start + offset, exon.start + offset + take - 1});
        length -= take;
        offset = 0;
    }
    return blocks;
}

// All reads share one engine seeded from ReadSpec, so each draw shifts every later read.
class ReadSampler {
public:
    ReadSampler(const GenomeTruth& genome, const ReadSpec& spec) : _genome(genome), _spec(spec), _rng(spec.seed) {}

    // Read names are numbered in this order: exonic, then intronic, then intergenic.
    std::vector<TranscriptRead> run() {
        for (const GeneTruth& gene : _genome.genes)
            if (selected(gene))
                for (const TranscriptTruth& transcript : gene.transcripts) sampleExonic(gene, transcript);
        for (const GeneTruth& gene : _genome.genes)
            if (selected(gene))
                for (uint32_t i = 0; i < _spec.intronicReadsPerGene; ++i) sampleIntronic(gene);
        for (uint32_t i = 0; i < _spec.intergenicReads; ++i) sampleIntergenic();
        return std::move(_reads);
    }

private:
    // An empty name list selects every gene.
    bool selected(const GeneTruth& gene) const {
        return _spec.geneNames.empty() ||
               std::find(_spec.geneNames.begin(), _spec.geneNames.end(), gene.name) != _spec.geneNames.end();
    }

    void sampleExonic(const GeneTruth& gene, const TranscriptTruth& transcript) {
        const uint32_t length = transcript.length(), readLength = _spec.readLength;
        // Transcripts shorter than one read get no reads and draw nothing.
        if (length < readLength) return;
        const std::string sequence = transcriptSequence(_genome, gene, transcript);
        uint32_t lowest = 0;
        // Offsets count along the sense-oriented transcript, so the window sits at the 3' end on
        // either strand. Example: length 1500, window 300, read 100 gives offsets 1200–1400.
        if (_spec.threePrimeWindow > 0 && length > _spec.threePrimeWindow) lowest = length - _spec.threePrimeWindow;
        // Keeps the range valid when the window is shorter than a read; with a window of 50 in the
        // example above, lowest drops from 1450 to 1400.
        lowest = std::min(lowest, length - readLength);
        for (uint32_t i = 0; i < _spec.readsPerTranscript; ++i) {
            const uint32_t offset = static_cast<uint32_t>(_rng.between(lowest, length - readLength));
            // Offsets in ascending genomic order along the spliced exons.
            const uint32_t ascending = gene.strand == '+' ? offset : length - offset - readLength;
            TranscriptRead read = makeRead(ReadSource::Exonic, gene, sequence.substr(offset, readLength), gene.strand);
            read.transcriptId = transcript.id;
            read.blocks = splicedBlocks(transcript.exons, ascending, readLength);
            finishRead(read);
        }
    }

    bool overlapsAnyExon(const std::string& contig, Interval where) const {
        for (const GeneTruth& gene : _genome.genes)
            if (gene.contig == contig)
                for (const TranscriptTruth& transcript : gene.transcripts)
                    for (const Interval& exon : transcript.exons)
                        if (exon.start <= where.end && where.start <= exon.end) return true;
        return false;
    }

    bool overlapsAnyGene(const std::string& contig, Interval where) const {
        for (const GeneTruth& gene : _genome.genes)
            if (gene.contig == contig && gene.span.start <= where.end && where.start <= gene.span.end) return true;
        return false;
    }

    void sampleIntronic(const GeneTruth& gene) {
        // Only the first transcript's introns are used; single-exon genes get no intronic reads
        // and spend no draws.
        const std::vector<Interval>& exons = gene.transcripts.front().exons;
        const uint32_t readLength = _spec.readLength;
        for (int attempt = 0; attempt < 50 && exons.size() > 1; ++attempt) {
            const size_t intron = _rng.between(0, exons.size() - 2);
            const uint32_t first = exons[intron].end + 1, last = exons[intron + 1].start - 1;
            // The intron must be longer than the read by at least 20 bases so a 10-base margin
            // fits on each side.
            if (last < first + readLength + 20) continue;
            // Example: intron 1000–1400 with a 100-base read gives starts 1010–1291, so the read
            // ends by 1390.
            const uint32_t start = static_cast<uint32_t>(_rng.between(first + 10, last - 10 - readLength + 1));
            const Interval where{start, start + readLength - 1};
            // Any exon of any gene on the contig rejects the spot; after 50 failed attempts the
            // gene gets no intronic read.
            if (overlapsAnyExon(gene.contig, where)) continue;
            TranscriptRead read = genomicRead(ReadSource::Intronic, gene, gene.contig, where, gene.strand);
            finishRead(read);
            return;
        }
    }

    void sampleIntergenic() {
        // Gives intergenic reads empty gene name and ID.
        static const GeneTruth noGene;
        for (int attempt = 0; attempt < 200; ++attempt) {
            const ContigTruth& contig = _genome.contigs[_rng.between(0, _genome.contigs.size() - 1)];
            // Contigs are excluded by the name "chrM", whatever their content.
            if (contig.name == "chrM" || contig.sequence.size() < _spec.readLength) continue;
            const uint32_t start =
                static_cast<uint32_t>(_rng.between(1, contig.sequence.size() - _spec.readLength + 1));
            const Interval where{start, start + _spec.readLength - 1};
            // Whole gene spans, introns included, reject the spot; after 200 failed attempts no
            // read is added. The strand draw happens only on success.
            if (overlapsAnyGene(contig.name, where)) continue;
            TranscriptRead read =
                genomicRead(ReadSource::Intergenic, noGene, contig.name, where, _rng.chance(0.5) ? '+' : '-');
            finishRead(read);
            return;
        }
    }

    TranscriptRead genomicRead(ReadSource source, const GeneTruth& gene, const std::string& contig, Interval where,
                               char senseStrand) {
        // A genomic read takes the plain contig bases, reverse-complemented for '-' so the read
        // follows the sense strand like exonic reads.
        std::string sequence = _genome.contig(contig).sequence.substr(where.start - 1, where.length());
        if (senseStrand == '-') sequence = reverseComplement(sequence);
        TranscriptRead read = makeRead(source, gene, std::move(sequence), senseStrand);
        // makeRead copied the gene's contig, which is empty for intergenic reads, so it is
        // overwritten here.
        read.contig = contig;
        read.blocks = {where};
        return read;
    }

    // With the antisense flag set, the sequence is reverse-complemented and the strand flipped,
    // while the blocks stay the same because they are genomic.
    TranscriptRead makeRead(ReadSource source, const GeneTruth& gene, std::string senseSequence, char senseStrand) {
        TranscriptRead read;
        read.source = source;
        read.geneName = gene.name;
        read.geneId = gene.id;
        read.contig = gene.contig;
        read.sequence = std::move(senseSequence);
        read.genomicStrand = senseStrand;
        if (_spec.antisense) {
            read.sequence = reverseComplement(read.sequence);
            read.genomicStrand = senseStrand == '+' ? '-' : '+';
        }
        return read;
    }

    void finishRead(TranscriptRead& read) {
        // Each base draws once only when the rate is positive; otherBase may draw several more
        // times.
        if (_spec.substitutionRate > 0)
            for (char& base : read.sequence)
                if (_rng.chance(_spec.substitutionRate)) {
                    base = _rng.otherBase(base);
                    ++read.substitutions;
                }
        read.quality.assign(read.sequence.size(), 'I');
        // Names follow output order: simread1, simread2, ...
        read.name = "simread" + std::to_string(_reads.size() + 1);
        _reads.push_back(std::move(read));
    }

    const GenomeTruth& _genome;
    const ReadSpec& _spec;
    SimRandom _rng;
    std::vector<TranscriptRead> _reads;
};

// Example: "180-199;300-329".
std::string blocksText(const std::vector<Interval>& blocks) {
    std::string text;
    for (const Interval& block : blocks) {
        if (!text.empty()) text += ';';
        text += std::to_string(block.start) + "-" + std::to_string(block.end);
    }
    return text;
}

}  // namespace

uint32_t TranscriptTruth::length() const {
    uint32_t total = 0;
    for (const Interval& exon : exons) total += exon.length();
    return total;
}

// Linear search; an unknown name throws out_of_range.
const ContigTruth& GenomeTruth::contig(const std::string& name) const {
    for (const ContigTruth& contig : contigs)
        if (contig.name == name) return contig;
    throw std::out_of_range("No simulated contig named " + name);
}

const GeneTruth& GenomeTruth::geneByName(const std::string& name) const {
    for (const GeneTruth& gene : genes)
        if (gene.name == name) return gene;
    throw std::out_of_range("No simulated gene named " + name);
}

// Matches only the exact name "chrM", which the builder uses only for the mitochondrial contig.
std::vector<std::string> GenomeTruth::mitochondrialContigs() const {
    std::vector<std::string> names;
    for (const ContigTruth& contig : contigs)
        if (contig.name == "chrM") names.push_back(contig.name);
    return names;
}

GenomeTruth simulateGenome(const GenomeSpec& spec) { return GenomeBuilder(spec).build(); }

// Exons are joined in ascending genomic order, then reverse-complemented for '-' genes, so the
// result reads 5' to 3'.
std::string transcriptSequence(const GenomeTruth& genome, const GeneTruth& gene, const TranscriptTruth& transcript) {
    const std::string& contig = genome.contig(gene.contig).sequence;
    std::string sequence;
    for (const Interval& exon : transcript.exons) sequence += contig.substr(exon.start - 1, exon.length());
    return gene.strand == '+' ? sequence : reverseComplement(sequence);
}

// Builds one exact read without the sampler: no random numbers, substitutions, name or antisense
// flip, so it always matches the transcript. An offset past the end throws.
TranscriptRead transcriptRead(const GenomeTruth& genome, const GeneTruth& gene, const TranscriptTruth& transcript,
                              uint32_t offset, uint32_t readLength) {
    const uint32_t length = transcript.length();
    if (offset + readLength > length) throw std::out_of_range("Read beyond the end of transcript " + transcript.id);
    TranscriptRead read;
    read.source = ReadSource::Exonic;
    read.geneName = gene.name;
    read.geneId = gene.id;
    read.transcriptId = transcript.id;
    read.contig = gene.contig;
    read.genomicStrand = gene.strand;
    read.sequence = transcriptSequence(genome, gene, transcript).substr(offset, readLength);
    read.quality.assign(readLength, 'I');
    // Same mapping as in sampleExonic, from transcript offset to genomic offset.
    const uint32_t ascending = gene.strand == '+' ? offset : length - offset - readLength;
    read.blocks = splicedBlocks(transcript.exons, ascending, readLength);
    return read;
}

void writeFasta(const GenomeTruth& genome, const std::filesystem::path& path) {
    std::ofstream out = openForWriting(path);
    for (const ContigTruth& contig : genome.contigs) {
        out << '>' << contig.name << '\n';
        // Sixty bases per line; an empty sequence writes only its header.
        for (size_t i = 0; i < contig.sequence.size(); i += 60) out << contig.sequence.substr(i, 60) << '\n';
    }
    finish(out, path);
}

void writeGtf(const GenomeTruth& genome, const std::filesystem::path& path, GtfFlavor flavor) {
    std::ofstream out = openForWriting(path);
    out << "#!simulated annotation\n";
    for (const GeneTruth& gene : genome.genes) {
        writeGtfLine(out, gene, "gene", gene.span, gtfAttributes(gene, nullptr, 0, flavor));
        for (const TranscriptTruth& transcript : gene.transcripts) {
            const Interval span{transcript.exons.front().start, transcript.exons.back().end};
            writeGtfLine(out, gene, "transcript", span, gtfAttributes(gene, &transcript, 0, flavor));
            for (size_t e = 0; e < transcript.exons.size(); ++e) {
                // exon_number counts from the 5' end; for a '-' gene with three exons the lowest
                // one (e=0) is number 3.
                const size_t exonNumber = gene.strand == '+' ? e + 1 : transcript.exons.size() - e;
                writeGtfLine(out, gene, "exon", transcript.exons[e],
                             gtfAttributes(gene, &transcript, exonNumber, flavor));
            }
        }
    }
    finish(out, path);
}

// truth is assigned before any file is written, so it is set even when writing then throws.
GenomeFiles writeSimulatedGenome(const GenomeSpec& spec, const std::filesystem::path& folder, GenomeTruth& truth) {
    std::filesystem::create_directories(folder);
    truth = simulateGenome(spec);
    GenomeFiles files{folder / "genome.fa", folder / "genes.gtf"};
    writeFasta(truth, files.fasta);
    writeGtf(truth, files.gtf, spec.flavor);
    return files;
}

std::vector<std::string> starIndexCommand(const GenomeFiles& files, const std::filesystem::path& indexFolder,
                                          uint32_t readLength, uint32_t threads) {
    // sjdbOverhang is readLength−1, floored at 1, so a 100-base read gives 99. The fixed SA index
    // size of 7 suits the small simulated genomes.
    return {"STAR",
            "--runMode",
            "genomeGenerate",
            "--genomeDir",
            indexFolder.string(),
            "--genomeFastaFiles",
            files.fasta.string(),
            "--sjdbGTFfile",
            files.gtf.string(),
            "--sjdbOverhang",
            std::to_string(readLength > 1 ? readLength - 1 : 1),
            "--genomeSAindexNbases",
            "7",
            "--runThreadN",
            std::to_string(threads),
            "--outTmpDir",
            (indexFolder / "_STARtmp").string(),
            "--outFileNamePrefix",
            (indexFolder / "").string()};
}

std::vector<TranscriptRead> sampleReads(const GenomeTruth& genome, const ReadSpec& spec) {
    // A zero read length would break the offset ranges in the sampler, so it is rejected first.
    if (spec.readLength == 0) throw std::invalid_argument("ReadSpec.readLength must be positive");
    return ReadSampler(genome, spec).run();
}

void writeFastq(const std::vector<TranscriptRead>& reads, const std::filesystem::path& path) {
    std::ofstream out = openForWriting(path);
    for (const TranscriptRead& read : reads)
        out << '@' << read.name << '\n' << read.sequence << "\n+\n" << read.quality << '\n';
    finish(out, path);
}

// transcript_id is empty for intronic and intergenic reads, and gene fields are empty for
// intergenic ones.
void writeReadTruth(const std::vector<TranscriptRead>& reads, const std::filesystem::path& path) {
    std::ofstream out = openForWriting(path);
    out << "name\tsource\tgene_name\tgene_id\ttranscript_id\tcontig\tstrand\tblocks\n";
    for (const TranscriptRead& read : reads)
        out << read.name << '\t' << readSourceName(read.source) << '\t' << read.geneName << '\t' << read.geneId << '\t'
            << read.transcriptId << '\t' << read.contig << '\t' << read.genomicStrand << '\t' << blocksText(read.blocks)
            << '\n';
    finish(out, path);
}

void writeGeneTruth(const GenomeTruth& genome, const std::filesystem::path& path) {
    std::ofstream out = openForWriting(path);
    out << "gene_id\tgene_name\tgene_type\tcontig\tstrand\tstart\tend\tkind\n";
    // Rows follow the sorted gene order that build() produced.
    for (const GeneTruth& gene : genome.genes)
        out << gene.id << '\t' << gene.name << '\t' << gene.type << '\t' << gene.contig << '\t' << gene.strand << '\t'
            << gene.span.start << '\t' << gene.span.end << '\t' << geneKindName(gene.kind) << '\n';
    finish(out, path);
}

const char* geneKindName(GeneKind kind) {
    switch (kind) {
        case GeneKind::Ordinary:
            return "ordinary";
        case GeneKind::Antisense:
            return "antisense";
        case GeneKind::Overlapping:
            return "overlapping";
        case GeneKind::Vdj:
            return "vdj";
        case GeneKind::Mitochondrial:
            return "mitochondrial";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

const char* readSourceName(ReadSource source) {
    switch (source) {
        case ReadSource::Exonic:
            return "exonic";
        case ReadSource::Intronic:
            return "intronic";
        case ReadSource::Intergenic:
            return "intergenic";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

}  // namespace simulate
