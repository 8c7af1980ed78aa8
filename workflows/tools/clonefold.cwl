cwlVersion: v1.2
class: CommandLineTool
label: clonefold, VDJ UMI correction and split read sets
doc: |
  Corrects the UMIs of each (cell, chain) of the VDJ valid-read tables of one chain family, deals the
  groups over the read sets and archives each set's folder for the contig assembler. Worker processes:
  the cores given to the job (CORES_ALLOCATED_PER_CWL_PROCESS).
requirements:
  ResourceRequirement:
    coresMin: $(inputs.cores)
  EnvVarRequirement:
    envDef:
      CORES_ALLOCATED_PER_CWL_PROCESS: $(inputs.cores.toString())
  InlineJavascriptRequirement: {}
inputs:
  vdj_valid_reads:
    type: File[]
    inputBinding: {prefix: --vdj-valid-reads, itemSeparator: ","}
  num_splits:
    type: int
    default: 8
    inputBinding: {prefix: --num-splits}
  cores:
    type: int
    default: 4
baseCommand: [clonefold]
outputs:
  read_sets:
    type: File[]
    outputBinding: {glob: "*.tar.gz"}
