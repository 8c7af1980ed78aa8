cwlVersion: v1.2
class: CommandLineTool
label: umitally, molecules per cell and gene of one valid-read part
doc: |
  Corrects the UMIs of one sorted valid-read table and writes its molecule tables, per-cell
  summary, bioproduct statistics and stats.json in its own job folder.
requirements:
  InlineJavascriptRequirement: {}
  ResourceRequirement:
    coresMin: 1
    # One gene's reads at a time, and the per-cell tallies: 16 times the compressed part at most.
    ramMin: $(Math.ceil(16 * inputs.valid_reads.size / 1048576) + 512)
    outdirMin: $(Math.ceil(2 * inputs.valid_reads.size / 1048576) + 64)
inputs:
  valid_reads:
    type: File
    inputBinding: {prefix: --valid-annot}
  run_metadata:
    type: File
    inputBinding: {prefix: --run-metadata}
  umi_option:
    type: int
    default: 1
    inputBinding: {prefix: --umi-option}
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [umitally]
outputs:
  molecules:
    type: File
    outputBinding: {glob: "*_Annotation_Molecule.csv.*.gz"}
  corrected_molecules:
    type: File
    outputBinding: {glob: "*_Annotation_Molecule_corrected.csv.*.gz"}
  cell_summary:
    type: File
    outputBinding: {glob: "*_CellBiopSummary.csv.*.gz"}
  bioproduct_stats:
    type: File
    outputBinding: {glob: "*_bioproduct_stats.*.json"}
