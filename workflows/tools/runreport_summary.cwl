cwlVersion: v1.2
class: CommandLineTool
label: Run summary
doc: Writes run_summary.json and run_summary.txt from the files of the run's steps.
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
