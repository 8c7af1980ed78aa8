cwlVersion: v1.2
class: CommandLineTool
label: Cell labels with enough molecules
doc: |
  Writes putative_cells.json, the cell labels that hold at least min_cell_molecules corrected
  molecules over every part; depthgauge measures saturation on them.
requirements:
  InlineJavascriptRequirement: {}
  ResourceRequirement:
    coresMin: 1
    # Every row of the per-cell summaries (cell label and bioproduct) is held to check that none comes twice,
    # beside the totals of each cell: measured up to 48 times the compressed summaries (2,000,000 rows of
    # one bioproduct a cell, in cell order), 6 times in bioproduct order; a third more as margin.
    ramMin: $(Math.ceil(64 * inputs.cell_summaries.reduce(function(s, f) { return s + (f.size || 0); }, 0) / 1048576) + 256)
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
