cwlVersion: v1.2
class: CommandLineTool
label: Genemeter, gene assignment of the aligned reads
doc: |
  Assigns the aligned reads to the genes of the GTF and writes the sorted valid-read tables (one
  part per gene hash), the annotated BAM files and the sequencing metrics. Reads each BAM once and
  sorts and compresses the tables in its own threads; starts tar from PATH.
requirements:
  InlineJavascriptRequirement: {}
  ResourceRequirement:
    coresMin: $(inputs.threads)
    # The GTF's features in memory (about 4 times the GTF), and 512 MiB a thread for the BAM
    # fragments, the annotated records and the sorting of the valid-read tables.
    ramMin: $(Math.ceil(4 * inputs.gtf.size / 1048576) + 1024 + 512 * inputs.threads)
    # Annotated BAM files (as large as the aligned ones) and the valid-read tables.
    outdirMin: $(Math.ceil(3 * inputs.aligned_bams.reduce(function(sum, f) { return sum + (f.size || 0); }, 0) / 1048576) + 1024)
    tmpdirMin: $(Math.ceil(2 * inputs.aligned_bams.reduce(function(sum, f) { return sum + (f.size || 0); }, 0) / 1048576) + 1024)
inputs:
  run_metadata:
    type: File
    inputBinding: {prefix: --run-metadata}
  aligned_bams:
    type: File[]
    inputBinding: {prefix: --r2-bam, itemSeparator: ","}
  assay:
    type: string
    default: WTA
    inputBinding: {prefix: --assay}
  gtf:
    type: File
    inputBinding: {prefix: --gtf}
  transcript_length:
    type: File
    inputBinding: {prefix: --transcript-length}
  quality_metrics:
    type: File
    inputBinding: {prefix: --quality-metrics}
  threads:
    type: int
    default: 4
    inputBinding: {prefix: --threads}
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [Genemeter]
outputs:
  valid_reads:
    type: File[]
    doc: the parts of the gene reads (the sample-tag table stays out of the RNA road)
    outputBinding:
      glob: "*_Sorted_Valid_Reads.csv.*.gz"
      outputEval: $(self.filter(function(f) { return f.basename.indexOf("_SampleTag_") < 0; }))
  seq_metrics:
    type: File
    outputBinding: {glob: "*_SeqMetrics.csv"}
  annotated_bams:
    type: File[]
    outputBinding: {glob: "*.annotated.*.bam"}
  gene_info:
    type: File
    outputBinding: {glob: gtf.gene_info.json}
