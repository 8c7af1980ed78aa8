cwlVersion: v1.2
class: CommandLineTool
label: forgedriver, the read-labelling step
doc: |
  Checks the run's FASTQ files, calls cell labels and UMIs (Readforge) and aligns the reads with STAR.
  Readforge loads the STAR genome into shared memory for the run and removes it at the end.
requirements:
  InlineJavascriptRequirement: {}
  InitialWorkDirRequirement:
    # The lanes side by side in the working folder, where the FASTQ check pairs them by name.
    listing: $(inputs.reads)
  LoadListingRequirement: {loadListing: deep_listing}
  ResourceRequirement:
    coresMin: $(inputs.threads)
    # STAR holds the whole index in shared memory (about 30 GB for a human genome); Readforge's
    # cell-label tables and read queues take about 2 GiB, and STAR and the compression 512 MiB a
    # thread.
    ramMin: |-
      ${ function total(folder) {
           var size = 0;
           (folder.listing || []).forEach(function(entry) {
             size += entry.class == "Directory" ? total(entry) : (entry.size || 0); });
           return size; }
         var index = (inputs.reference.listing || []).filter(function(entry) { return entry.basename == "star_index"; });
         return Math.ceil(total(index.length ? index[0] : inputs.reference) / 1048576) + 2048 + 512 * inputs.threads; }
    # The aligned BAM files are about as large as the compressed lanes; STAR's temporary files and
    # the pass-3 intermediate file need as much again.
    outdirMin: $(Math.ceil(inputs.reads.reduce(function(sum, f) { return sum + (f.size || 0); }, 0) / 1048576) + 1024)
    tmpdirMin: $(Math.ceil(inputs.reads.reduce(function(sum, f) { return sum + (f.size || 0); }, 0) / 1048576) + 1024)
inputs:
  reads:
    type: File[]
    inputBinding:
      prefix: --reads
      valueFrom: $(self.map(function(f) { return f.basename; }).join(","))
  reference:
    type: Directory
    doc: the reference folder with star_index
    inputBinding: {prefix: --index}
  run_name:
    type: string
    inputBinding: {prefix: --run-name}
  assay:
    type: string
    default: WTA
    inputBinding: {prefix: --assay}
  threads:
    type: int
    default: 4
    inputBinding: {prefix: --threads}
  reference_checked:
    type: File?
    doc: |
      a file of the reference check (genomegate's transcript_length.json); not read, it makes the
      step wait for the check in a workflow
# The step's own error output, which scripts/run shows when the step fails.
stderr: stderr.txt
baseCommand: [forgedriver]
outputs:
  aligned_bams:
    type: File[]
    outputBinding: {glob: "*Aligned.out.bam"}
  quality_metrics:
    type: File
    outputBinding: {glob: ReadQualityMetrics.json}
  logs:
    type: File
    outputBinding: {glob: "*-Readforge-logs.tar.gz"}
