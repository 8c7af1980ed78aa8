cwlVersion: v1.2
class: CommandLineTool
label: genomegate, the reference check
doc: |
  Checks the reference folder (or unpacks a reference archive) for the run's assays and writes the
  transcript lengths and gene lists that the later steps read.
requirements:
  InitialWorkDirRequirement:
    listing:
      - entry: $(inputs.reference)
        writable: false
inputs:
  reference:
    type: Directory
    doc: the folder "Halvard_Corvane_Reference_Files" holding star_index and one GTF
  assay:
    type: string
    default: WTA
    inputBinding: {prefix: --assay}
  predefined_peaks:
    type: File?
    doc: an ATAC run's own peaks (BED, plain or bgzip), sorted, compressed and indexed here
    inputBinding: {prefix: --predefined-peaks}
baseCommand: [genomegate]
arguments:
  - {prefix: --reference-archive, valueFrom: $(inputs.reference.basename)}
outputs:
  transcript_length:
    type: File
    outputBinding: {glob: transcript_length.json}
  gene_lists:
    type: File[]
    outputBinding: {glob: ["full-gene-list.json", "target-gene.json"]}
  prepared_peaks:
    type: File?
    doc: the predefined peaks, sorted, bgzip-compressed and indexed (none when none were given)
    secondaryFiles: [{pattern: .tbi, required: false}]
    outputBinding: {glob: predefined_ATAC_Peaks.bed.gz}
