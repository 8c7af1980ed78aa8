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
