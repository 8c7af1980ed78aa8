cwlVersion: v1.2
class: CommandLineTool
label: STAR index of a genome, in the reference folder layout
doc: |
  Builds the reference folder "Halvard_Corvane_Reference_Files" from a genome FASTA and a GTF:
  star_index/ (STAR --runMode genomeGenerate) and the GTF. genomegate checks this folder, forgedriver
  aligns against its star_index and Genemeter reads its GTF.
requirements:
  InitialWorkDirRequirement:
    listing:
      - entryname: Halvard_Corvane_Reference_Files/genes.gtf
        entry: $(inputs.gtf)
        writable: true
  InlineJavascriptRequirement: {}
  ResourceRequirement:
    coresMin: $(inputs.threads)
    # STAR needs about 10 bytes of memory per genome base (32 GB for a human genome), and room for
    # the index, which is about as large.
    ramMin: "$(Math.ceil(10 * (inputs.genome_fasta ? inputs.genome_fasta.size : 0) / 1048576) + 1024)"
    outdirMin: "$(Math.ceil(10 * (inputs.genome_fasta ? inputs.genome_fasta.size : 0) / 1048576) + 1024)"
inputs:
  # Optional, so that an engine that looks at the inputs of this step while skipping it (a run with a
  # reference folder given) finds nothing missing; the step needs both.
  genome_fasta:
    type: File?
    inputBinding: {prefix: --genomeFastaFiles, position: 3}
  gtf: File?
  threads:
    type: int
    default: 2
    inputBinding: {prefix: --runThreadN, position: 1}
  sjdb_overhang:
    type: int
    default: 100
    inputBinding: {prefix: --sjdbOverhang, position: 4}
  genome_sa_index_nbases:
    type: int
    default: 14
    doc: STAR's --genomeSAindexNbases; min(14, log2(genome length) / 2 - 1) for a small genome.
    inputBinding: {prefix: --genomeSAindexNbases, position: 5}
# The step's own error output, which scripts/run shows when the step fails. genomegate runs STAR and, when the build
# fails, ends it with why: the last lines of STAR's log and the free space of the file systems STAR wrote to.
stderr: stderr.txt
baseCommand: [genomegate, star-index, --runMode, genomeGenerate]
arguments:
  - {prefix: --genomeDir, valueFrom: Halvard_Corvane_Reference_Files/star_index, position: 2}
  - {prefix: --sjdbGTFfile, valueFrom: Halvard_Corvane_Reference_Files/genes.gtf, position: 4}
  - {prefix: --outFileNamePrefix, valueFrom: star_index_, position: 6}
  - {prefix: --outTmpDir, valueFrom: $(runtime.tmpdir)/star_tmp, position: 7}
outputs:
  reference:
    type: Directory
    outputBinding: {glob: Halvard_Corvane_Reference_Files}
  gtf_out:
    type: File
    outputBinding: {glob: Halvard_Corvane_Reference_Files/genes.gtf}
