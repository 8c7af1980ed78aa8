cwlVersion: v1.2
class: CommandLineTool
label: nucleisift, ATAC cell calling
doc: |
  Calls the cells of an ATAC library from each label's transposase sites in peaks, FRiP and
  fragments; writes, in Cell_Label_Filtering, <run>_CellLabelAlgorithmStats.csv, the plots and
  <run>_ATAC_Called_Cells.txt (the called cell labels, one a line).
requirements:
  InlineJavascriptRequirement: {}
  ResourceRequirement:
    coresMin: 1
    # The per-cell table's columns and the mixtures' copies of them: 8 times the table.
    ramMin: "$(Math.ceil(8 * (inputs.cell_calling_data ? inputs.cell_calling_data.size : 0) / 1048576) + 512)"
    # The called cells (at most a line per label), the statistics and the plots.
    outdirMin: "$(Math.ceil((inputs.cell_calling_data ? inputs.cell_calling_data.size : 0) / 1048576) + 64)"
inputs:
  cell_calling_data:
    type: File?
    doc: per-cell table (cell label, transposase sites in peaks, FRiP, fragments)
    inputBinding: {prefix: --atac-cell-calling-data-file}
  use_dynamic_frip_threshold:
    type: boolean
    default: false
    inputBinding: {prefix: --use-dynamic-FRiP-threshold}
  expected_cell_count:
    type: int?
    inputBinding: {prefix: --expected-cell-count}
  run_base_name:
    type: string
    inputBinding: {prefix: --run-base-name}
  output_header:
    type: string?
    inputBinding: {prefix: --output-header}
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [nucleisift]
outputs:
  statistics:
    type: File?
    outputBinding: {glob: "Cell_Label_Filtering/*_CellLabelAlgorithmStats.csv"}
  called_cells:
    type: File?
    doc: the called cell labels in table order, one a line; absent when no per-cell table was given
    outputBinding: {glob: "Cell_Label_Filtering/*_ATAC_Called_Cells.txt"}
  plots:
    type: Directory?
    outputBinding: {glob: Cell_Label_Filtering}
