cwlVersion: v1.2
class: CommandLineTool
label: Cell labels with enough molecules
doc: |
  Writes putative_cells.json, the cell labels that hold at least min_cell_molecules corrected
  molecules over every part; depthgauge measures saturation on them.
inputs:
  cell_summaries:
    type: File[]
    inputBinding: {prefix: --cell-summaries, itemSeparator: ","}
  min_cell_molecules:
    type: int
    default: 10
    inputBinding: {prefix: --min-cell-molecules}
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [runreport, cells]
outputs:
  putative_cells:
    type: File
    outputBinding: {glob: putative_cells.json}
