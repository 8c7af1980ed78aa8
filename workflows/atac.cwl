cwlVersion: v1.2
class: Workflow
label: ATAC road
doc: |
  From an ATAC run's lanes to fragments and peaks: genomegate checks the reference folder (bwa-mem2
  index, mitochondrial contigs, GTF), forgedriver labels the reads library by library and has them
  aligned, merged, cut into fragments and peaks. The per-cell table that nucleisift calls cells from
  is made by a step outside this system; tools/nucleisift.cwl runs it on such a table.
requirements:
  InlineJavascriptRequirement: {}
inputs:
  reads:
    type: File[]
    doc: R1, R2 and index-read lanes of every library, Illumina-named
  run_name: string
  reference:
    type: Directory
    doc: a reference folder "Halvard_Corvane_Reference_Files" with bwa-mem2_index, mitochondrial_contigs.txt and one GTF
  predefined_peaks: File?
  split_atac_bam:
    type: boolean
    default: false
  threads:
    type: int
    default: 4
steps:
  check_reference:
    run: tools/genomegate.cwl
    in:
      reference: reference
      assay: {default: ATAC}
    out: [transcript_length, gene_lists]
  label_align_and_cut:
    run: tools/forgedriver_atac.cwl
    in:
      reads: reads
      reference: reference
      run_name: run_name
      threads: threads
      predefined_peaks: predefined_peaks
      split_atac_bam: split_atac_bam
    out: [sorted_bam, fragment_files, peaks, metrics, bam_parts, logs]
outputs:
  sorted_bam: {type: File, outputSource: label_align_and_cut/sorted_bam}
  fragment_files: {type: 'File[]', outputSource: label_align_and_cut/fragment_files}
  peaks: {type: 'File[]', outputSource: label_align_and_cut/peaks}
  metrics: {type: 'File[]', outputSource: label_align_and_cut/metrics}
  bam_parts: {type: 'File[]', outputSource: label_align_and_cut/bam_parts}
  logs: {type: 'File?', outputSource: label_align_and_cut/logs}
