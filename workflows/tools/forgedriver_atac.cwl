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
  ResourceRequirement:
    coresMin: $(inputs.threads)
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
