cwlVersion: v1.2
class: CommandLineTool
label: cutsitemaker, the fragments of an ATAC library
doc: Writes <library_name>.fragments.tsv from a sorted, indexed ATAC BAM.
requirements:
  InitialWorkDirRequirement:
    listing: [$(inputs.bam)]
inputs:
  library_name:
    type: string
    inputBinding: {prefix: --library-name}
  bam:
    type: File
    secondaryFiles: [{pattern: .bai, required: false}, {pattern: .csi, required: false}]
    inputBinding: {prefix: --bam-fp}
baseCommand: [cutsitemaker]
outputs:
  fragments:
    type: File
    outputBinding: {glob: "*.fragments.tsv"}
