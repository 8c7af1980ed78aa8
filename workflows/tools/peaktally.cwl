cwlVersion: v1.2
class: CommandLineTool
label: peaktally, the per-cell table of an ATAC run
doc: |
  Counts, for every cell label of the run's fragments, its fragments and the transposase sites
  (first and last base of each fragment) that lie in a peak, and writes the per-cell table that
  nucleisift calls cells from: <run>_ATAC_Cell_Table.csv, lines "label,sites in peaks,FRiP,fragments".
requirements:
  InlineJavascriptRequirement: {}
  ResourceRequirement:
    coresMin: 1
    # The peaks (16 times the compressed file) and a count for every cell label of the fragments (up to
    # twice the compressed fragments, one label in five rows).
    ramMin: $(Math.ceil((2 * inputs.fragments.size + 16 * inputs.peaks.size) / 1048576) + 512)
    # A line per cell label.
    outdirMin: $(Math.ceil(inputs.fragments.size / 1048576) + 64)
inputs:
  fragments:
    type: File
    doc: the run's <run>_ATAC_Fragments.bed.gz
    inputBinding: {prefix: --fragments}
  peaks:
    type: File
    doc: the run's <run>_ATAC_Peaks.bed.gz (called or predefined)
    inputBinding: {prefix: --peaks}
  run_name:
    type: string
    inputBinding: {prefix: --run-name}
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [peaktally]
outputs:
  cell_table:
    type: File
    outputBinding: {glob: "*_ATAC_Cell_Table.csv"}
