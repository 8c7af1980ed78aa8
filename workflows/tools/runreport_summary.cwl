cwlVersion: v1.2
class: CommandLineTool
label: Run summary
doc: Writes run_summary.json and run_summary.txt from the files of the run's steps.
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
  quality_metrics:
    type: File
    inputBinding: {prefix: --quality-metrics}
  seq_metrics:
    type: File
    inputBinding: {prefix: --seq-metrics}
  saturation:
    type: File
    inputBinding: {prefix: --saturation}
  main_outputs:
    type: File[]
    inputBinding: {prefix: --main-outputs, itemSeparator: ","}
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [runreport, summary]
outputs:
  summary:
    type: File
    outputBinding: {glob: run_summary.json}
  summary_text:
    type: File
    outputBinding: {glob: run_summary.txt}
