cwlVersion: v1.2
class: CommandLineTool
label: genomegate, the reference check
doc: |
  Checks the reference folder (or unpacks a reference archive) for the run's assays and writes the
  transcript lengths and gene lists that the later steps read.
requirements:
  InlineJavascriptRequirement: {}
  LoadListingRequirement: {loadListing: shallow_listing}
  ResourceRequirement:
    coresMin: 1
    # The GTF is read whole into memory: about 4 times its size, and a base for the program.
    ramMin: |-
      ${ var size = 0;
         (inputs.reference.listing || []).forEach(function(entry) {
           if (entry.class == "File" && /\.gtf$/.test(entry.basename)) size += entry.size || 0; });
         return Math.ceil(4 * size / 1048576) + 512; }
  InitialWorkDirRequirement:
    listing:
      - entry: $(inputs.reference)
        writable: false
inputs:
  reference:
    type: Directory
    doc: the folder "Halvard_Corvane_Reference_Files" holding star_index and one GTF
  assay:
    type: string
    default: WTA
    inputBinding: {prefix: --assay}
  predefined_peaks:
    type: File?
    doc: an ATAC run's own peaks (BED, plain or bgzip), sorted, compressed and indexed here
    inputBinding: {prefix: --predefined-peaks}
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [genomegate]
arguments:
  - {prefix: --reference-archive, valueFrom: $(inputs.reference.basename)}
outputs:
  transcript_length:
    type: File
    outputBinding: {glob: transcript_length.json}
  gene_lists:
    type: File[]
    outputBinding: {glob: ["full-gene-list.json", "target-gene.json"]}
  prepared_peaks:
    type: File?
    doc: the predefined peaks, sorted, bgzip-compressed and indexed (none when none were given)
    secondaryFiles: [{pattern: .tbi, required: false}]
    outputBinding: {glob: predefined_ATAC_Peaks.bed.gz}
