cwlVersion: v1.2
class: CommandLineTool
label: forgedriver, the ATAC road
doc: |
  Checks an ATAC run's lanes (R1, R2 and the index read of every library), labels the reads library
  by library through named pipes (Readforge), aligns, sorts and measures each library (bwa-mem2 layer,
  samtools, chromastat), merges the libraries, writes the fragment, cut-site and fragment-end files
  and calls peaks (or takes the predefined ones). Starts Readforge, Tagsplice, Shardcutter, bgzip,
  tabix, samtools, bwa-mem2, macs3 and chromastat from PATH.
requirements:
  InlineJavascriptRequirement: {}
  InitialWorkDirRequirement:
    # The lanes side by side in the working folder, where the FASTQ check groups them by name.
    listing: $(inputs.reads)
  LoadListingRequirement: {loadListing: deep_listing}
  ResourceRequirement:
    coresMin: $(inputs.threads)
    # The largest of its phases, which follow each other, from the peaks measured on the built-in run (3 MiB of
    # lanes, 2 threads) and on a run of 600,000 read pairs (32 MiB of lanes, 2 to 8 threads), with at least half
    # again as margin: Readforge's tables, read queues and sort buffer (148 and 262-275 MiB; the buffer is
    # bounded at 256 MiB); bwa with its index (.bwt, .sa and .pac, about 5 GiB for a human genome: 56 and
    # 103-116 MiB) beside the samtools sort it feeds (10 to 11 times the lanes, at most 1 GiB a thread, -m 1G
    # with at most 24 threads); the peak caller (59 and 170 MiB; on 1 to 8 million fragment ends it grew 49 bytes an
    # end, two ends a read pair of at least 56 bytes of lanes: about 1.75 times the lanes).
    ramMin: |-
      ${ function mib(files) { return files.reduce(function(s, f) { return s + (f.size || 0); }, 0) / 1048576; }
         var folder = (inputs.reference.listing || []).filter(function(entry) { return entry.basename == "bwa-mem2_index"; });
         var index = mib(folder.length ? (folder[0].listing || []).filter(function(entry) {
           return /\.(bwt|sa|pac)$/.test(entry.basename); }) : []);
         var lanes = mib(inputs.reads);
         var labelling = 512 + 64 * inputs.threads;
         var sorting = Math.min(1024 * Math.min(inputs.threads, 24), 16 * lanes);
         var aligning = index + 256 + 32 * inputs.threads + sorting;
         var calling = 256 + 3 * lanes;
         return Math.ceil(Math.max(labelling, aligning, calling)); }
    # The labelled lanes, each library's aligned and sorted BAM, the merged BAM and its parts, and the
    # fragment files: about 3 times the compressed lanes; the sort of the fragments and the peak caller
    # use the temporary folder.
    outdirMin: $(Math.ceil(3 * inputs.reads.reduce(function(sum, f) { return sum + (f.size || 0); }, 0) / 1048576) + 1024)
    tmpdirMin: $(Math.ceil(inputs.reads.reduce(function(sum, f) { return sum + (f.size || 0); }, 0) / 1048576) + 1024)
inputs:
  reads:
    type: File[]
    inputBinding:
      prefix: --reads
      valueFrom: $(self.map(function(f) { return f.basename; }).join(","))
  reference:
    type: Directory
    doc: the reference folder with bwa-mem2_index and mitochondrial_contigs.txt
    inputBinding: {prefix: --index}
  run_name:
    type: string
    inputBinding: {prefix: --run-name}
  threads:
    type: int
    default: 4
    inputBinding: {prefix: --threads}
  predefined_peaks:
    type: File?
    inputBinding: {prefix: --predefined-peaks}
  split_atac_bam:
    type: boolean
    default: false
    inputBinding: {prefix: --split-atac-bam}
  reference_check:
    type: File[]?
    doc: what the reference check wrote; not read, it only makes this step wait for the check
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [forgedriver, --assay, ATAC]
outputs:
  sorted_bam:
    type: File
    secondaryFiles: [{pattern: .bai, required: false}, {pattern: .csi, required: false}]
    outputBinding: {glob: "*.sorted.bam"}
  fragments:
    type: File
    doc: the run's fragments (bgzip BED with its tabix index)
    secondaryFiles: [.tbi]
    outputBinding: {glob: "*_ATAC_Fragments.bed.gz"}
  peak_file:
    type: File
    doc: the run's peaks, called or a copy of the predefined ones
    outputBinding: {glob: "*_ATAC_Peaks.bed.gz"}
  fragment_files:
    type: File[]
    doc: fragments, transposase sites and fragment ends (bgzip BED with their tabix indexes)
    outputBinding: {glob: ["*_ATAC_Fragments.bed.gz*", "*_ATAC_Transposase_Sites*.bed.gz*", "*_ATAC_Fragment_Ends.bed.gz*"]}
  peaks:
    type: File[]
    outputBinding: {glob: ["*_ATAC_Peaks.bed.gz", "*_ATAC_Peaks.bed.gz.tbi"]}
  metrics:
    type: File[]
    outputBinding: {glob: ["*_ReadQualityMetrics.json", "*_ATAC_UnifiedMetrics.json", genome_size.json, genome_contig_lengths.json]}
  bam_parts:
    type: File[]
    outputBinding: {glob: "*.[0-9][0-9][0-9][0-9].bam"}
  logs:
    type: File?
    outputBinding: {glob: "*-Readforge-logs.tar.gz"}
