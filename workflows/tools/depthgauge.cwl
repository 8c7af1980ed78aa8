cwlVersion: v1.2
class: CommandLineTool
label: depthgauge, sequencing saturation
doc: Subsamples the valid reads at nine fractions and writes the saturation table.
requirements:
  ResourceRequirement:
    coresMin: $(inputs.threads)
inputs:
  valid_reads:
    type: File[]
    inputBinding: {position: 1, itemSeparator: ","}
  corrected_molecules:
    type: File[]
    inputBinding: {position: 2, itemSeparator: ","}
  putative_cells:
    type: File
    inputBinding: {position: 3}
  library_types:
    type: string
    default: mRNA
    inputBinding: {position: 4}
  output_name:
    type: string
    default: saturation.tsv
    inputBinding: {position: 5}
  threads:
    type: int
    default: 4
    inputBinding: {position: 6}
baseCommand: [depthgauge]
outputs:
  saturation:
    type: File
    outputBinding: {glob: $(inputs.output_name)}
