cwlVersion: v1.2
class: CommandLineTool
label: summitscan, ATAC peaks
doc: Calls peaks on the fragment ends (macs3 layer) and clamps them to the contig lengths.
inputs:
  run_name:
    type: string
    inputBinding: {prefix: --run-name}
  fragment_ends:
    type: File
    inputBinding: {prefix: --bed-fp}
  genome_size:
    type: string?
    inputBinding: {prefix: --genome_size}
  contig_lengths:
    type: File
    inputBinding: {prefix: --contig-lengths}
baseCommand: [summitscan]
outputs:
  peaks:
    type: File[]
    outputBinding: {glob: ["*_ATAC_Peaks.bed.gz", "*_ATAC_Peaks.bed.gz.tbi"]}
