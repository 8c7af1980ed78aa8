cwlVersion: v1.2
class: Workflow
label: RNA road
doc: |
  From a run's FASTQ files to molecules per cell: reference (a STAR index built from a genome and a
  GTF, or a reference folder given as it is) -> genomegate -> forgedriver (Readforge with STAR) ->
  Genemeter -> umitally on every valid-read part -> cell labels with enough molecules ->
  depthgauge -> run summary. genomegate checks the reference before any other step: forgedriver
  and Genemeter take its transcript lengths, so they and every later step wait for the check (a
  given reference folder is checked first of all; a genome and a GTF are indexed first).
requirements:
  InlineJavascriptRequirement: {}
  ScatterFeatureRequirement: {}
  MultipleInputFeatureRequirement: {}
  StepInputExpressionRequirement: {}
inputs:
  reads:
    type: File[]
    doc: the run's FASTQ lanes (R1 and R2 of every library), Illumina-named
  run_name: string
  run_metadata:
    type: File
    doc: run metadata JSON (Run_Base_Name, Assay, Output_Header)
  reference:
    type: Directory?
    doc: a reference folder "Halvard_Corvane_Reference_Files" with star_index and one GTF
  reference_gtf:
    type: File?
    doc: the GTF of that reference folder
  genome_fasta:
    type: File?
    doc: genome FASTA to index when no reference folder is given
  gtf:
    type: File?
    doc: gene annotation to index with the genome
  genome_sa_index_nbases:
    type: int
    default: 14
  sjdb_overhang:
    type: int
    default: 100
  threads:
    type: int
    default: 4
  min_cell_molecules:
    type: int
    default: 10

steps:
  index:
    run: tools/star_reference.cwl
    when: $(inputs.existing == null)
    in:
      existing: reference
      genome_fasta: genome_fasta
      gtf: gtf
      threads: threads
      sjdb_overhang: sjdb_overhang
      genome_sa_index_nbases: genome_sa_index_nbases
    out: [reference, gtf_out]

  check_reference:
    run: tools/genomegate.cwl
    in:
      reference:
        source: [reference, index/reference]
        pickValue: first_non_null
        valueFrom: $(self)
    out: [transcript_length, gene_lists]

  label_and_align:
    run: tools/forgedriver.cwl
    in:
      reads: reads
      reference:
        source: [reference, index/reference]
        pickValue: first_non_null
        valueFrom: $(self)
      reference_checked: check_reference/transcript_length
      run_name: run_name
      threads: threads
    out: [aligned_bams, quality_metrics, logs]

  assign_genes:
    run: tools/genemeter.cwl
    in:
      run_metadata: run_metadata
      aligned_bams: label_and_align/aligned_bams
      gtf:
        source: [reference_gtf, index/gtf_out]
        pickValue: first_non_null
        valueFrom: $(self)
      transcript_length: check_reference/transcript_length
      quality_metrics: label_and_align/quality_metrics
      threads: threads
    out: [valid_reads, seq_metrics, annotated_bams, gene_info]

  count_molecules:
    run: tools/umitally.cwl
    scatter: valid_reads
    in:
      valid_reads: assign_genes/valid_reads
      run_metadata: run_metadata
    out: [molecules, corrected_molecules, cell_summary, bioproduct_stats]

  pick_cells:
    run: tools/runreport_cells.cwl
    in:
      cell_summaries: count_molecules/cell_summary
      min_cell_molecules: min_cell_molecules
    out: [putative_cells]

  measure_saturation:
    run: tools/depthgauge.cwl
    in:
      valid_reads: assign_genes/valid_reads
      corrected_molecules: count_molecules/corrected_molecules
      putative_cells: pick_cells/putative_cells
      output_name:
        source: run_name
        valueFrom: $(self)_Saturation.tsv
      threads: threads
    out: [saturation]

  summarize:
    run: tools/runreport_summary.cwl
    in:
      cell_summaries: count_molecules/cell_summary
      min_cell_molecules: min_cell_molecules
      quality_metrics: label_and_align/quality_metrics
      seq_metrics: assign_genes/seq_metrics
      saturation: measure_saturation/saturation
      main_outputs:
        source:
          - label_and_align/aligned_bams
          - label_and_align/quality_metrics
          - assign_genes/valid_reads
          - assign_genes/seq_metrics
          - count_molecules/molecules
          - count_molecules/corrected_molecules
          - count_molecules/cell_summary
          - pick_cells/putative_cells
          - measure_saturation/saturation
        linkMerge: merge_flattened
    out: [summary, summary_text]

outputs:
  built_reference:
    type: Directory?
    doc: the reference folder built from the genome and GTF (none when one was given)
    outputSource: index/reference
  aligned_bams: {type: 'File[]', outputSource: label_and_align/aligned_bams}
  quality_metrics: {type: File, outputSource: label_and_align/quality_metrics}
  readforge_logs: {type: File, outputSource: label_and_align/logs}
  transcript_length: {type: File, outputSource: check_reference/transcript_length}
  valid_reads: {type: 'File[]', outputSource: assign_genes/valid_reads}
  seq_metrics: {type: File, outputSource: assign_genes/seq_metrics}
  annotated_bams: {type: 'File[]', outputSource: assign_genes/annotated_bams}
  molecules: {type: 'File[]', outputSource: count_molecules/molecules}
  corrected_molecules: {type: 'File[]', outputSource: count_molecules/corrected_molecules}
  cell_summaries: {type: 'File[]', outputSource: count_molecules/cell_summary}
  bioproduct_stats: {type: 'File[]', outputSource: count_molecules/bioproduct_stats}
  putative_cells: {type: File, outputSource: pick_cells/putative_cells}
  saturation: {type: File, outputSource: measure_saturation/saturation}
  summary: {type: File, outputSource: summarize/summary}
  summary_text: {type: File, outputSource: summarize/summary_text}
