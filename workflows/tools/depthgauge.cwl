cwlVersion: v1.2
class: CommandLineTool
label: depthgauge, sequencing saturation
doc: Subsamples the valid reads at nine fractions and writes the saturation table.
requirements:
  InlineJavascriptRequirement: {}
  ResourceRequirement:
    coresMin: $(inputs.threads)
    # The corrected molecules of every cell, and the reads of the parts being subsampled (one part a
    # thread).
    ramMin: |-
      ${ function sum(files) { return files.reduce(function(s, f) { return s + (f.size || 0); }, 0); }
         var largest = inputs.valid_reads.reduce(function(m, f) { return Math.max(m, f.size || 0); }, 0);
         return Math.ceil((8 * sum(inputs.corrected_molecules) + 16 * largest * inputs.threads) / 1048576) + 512; }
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
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [depthgauge]
outputs:
  saturation:
    type: File
    outputBinding: {glob: $(inputs.output_name)}
