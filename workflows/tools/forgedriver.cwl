cwlVersion: v1.2
class: CommandLineTool
label: forgedriver, the read-labelling step
doc: |
  Checks the run's FASTQ files, calls cell labels and UMIs (Readforge) and aligns the reads with STAR.
  Readforge loads the STAR genome into shared memory for the run and removes it at the end.
requirements:
  InlineJavascriptRequirement: {}
  InitialWorkDirRequirement:
    # The lanes side by side in the working folder, where the FASTQ check pairs them by name.
    listing: $(inputs.reads)
  ResourceRequirement:
    coresMin: $(inputs.threads)
    ramMin: 4000
inputs:
  reads:
    type: File[]
    inputBinding:
      prefix: --reads
      valueFrom: $(self.map(function(f) { return f.basename; }).join(","))
  reference:
    type: Directory
    doc: the reference folder with star_index
    inputBinding: {prefix: --index}
  run_name:
    type: string
    inputBinding: {prefix: --run-name}
  assay:
    type: string
    default: WTA
    inputBinding: {prefix: --assay}
  threads:
    type: int
    default: 4
    inputBinding: {prefix: --threads}
baseCommand: [forgedriver]
outputs:
  aligned_bams:
    type: File[]
    outputBinding: {glob: "*Aligned.out.bam"}
  quality_metrics:
    type: File
    outputBinding: {glob: ReadQualityMetrics.json}
  logs:
    type: File
    outputBinding: {glob: "*-Readforge-logs.tar.gz"}
