cwlVersion: v1.2
class: Workflow
label: ATAC road
doc: |
  From an ATAC run's lanes to called cells: genomegate checks the reference folder (bwa-mem2 index,
  mitochondrial contigs, GTF) and prepares the predefined peaks when given; then forgedriver labels
  the reads library by library and has them aligned, merged, cut into fragments and peaks (the
  prepared predefined peaks instead of called ones when given); peaktally counts every cell label's
  fragments and transposase sites in peaks; nucleisift calls the cells from that per-cell table.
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
  predefined_peaks:
    type: File?
    doc: the run's own peaks (BED, plain or bgzip); peaks are called from the fragments when absent
  split_atac_bam:
    type: boolean
    default: false
  use_dynamic_frip_threshold:
    type: boolean
    default: false
  expected_cell_count: int?
  threads:
    type: int
    default: 4
steps:
  check_reference:
    run: tools/genomegate.cwl
    in:
      reference: reference
      assay: {default: ATAC}
      predefined_peaks: predefined_peaks
    out: [transcript_length, gene_lists, prepared_peaks]
  label_align_and_cut:
    run: tools/forgedriver_atac.cwl
    in:
      reads: reads
      reference: reference
      run_name: run_name
      threads: threads
      predefined_peaks: check_reference/prepared_peaks
      split_atac_bam: split_atac_bam
      reference_check: check_reference/gene_lists
    out: [sorted_bam, fragments, peak_file, fragment_files, peaks, metrics, bam_parts, logs]
  tally_cells:
    run: tools/peaktally.cwl
    in:
      fragments: label_align_and_cut/fragments
      peaks: label_align_and_cut/peak_file
      run_name: run_name
    out: [cell_table]
  call_cells:
    run: tools/nucleisift.cwl
    in:
      cell_calling_data: tally_cells/cell_table
      use_dynamic_frip_threshold: use_dynamic_frip_threshold
      expected_cell_count: expected_cell_count
      run_base_name: run_name
    out: [statistics, called_cells, plots]
outputs:
  sorted_bam: {type: File, outputSource: label_align_and_cut/sorted_bam}
  fragment_files: {type: 'File[]', outputSource: label_align_and_cut/fragment_files}
  peaks: {type: 'File[]', outputSource: label_align_and_cut/peaks}
  metrics: {type: 'File[]', outputSource: label_align_and_cut/metrics}
  bam_parts: {type: 'File[]', outputSource: label_align_and_cut/bam_parts}
  logs: {type: 'File?', outputSource: label_align_and_cut/logs}
  cell_table: {type: File, outputSource: tally_cells/cell_table}
  called_cells: {type: 'File?', outputSource: call_cells/called_cells}
  cell_calling_statistics: {type: 'File?', outputSource: call_cells/statistics}
  cell_calling_plots: {type: 'Directory?', outputSource: call_cells/plots}
