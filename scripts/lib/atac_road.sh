# The ATAC road of scripts/run, sourced by it for --assay ATAC: reference check (genomegate) ->
# read labelling, alignment, fragments and peaks (forgedriver) -> the per-cell table (peaktally) ->
# cell calling (nucleisift), as workflows/atac.cwl under cwltool. Without --reads it runs on a
# built-in simulated ATAC run and shows the simulation's truth beside the summary.
# Needs from scripts/run: $root and fail_usage.

atac_usage() {
    cat <<'EOF_USAGE'
Usage: scripts/run --assay ATAC [--out DIR] [--reads R1,R2,I2,... (--genome FASTA [--gtf GTF] | --reference DIR)]
                   [--run-name NAME] [--threads N]

Without --reads: simulates a small ATAC run (Nova beads; two contigs of 1.2 and 0.8 Mb and chrM,
200 open regions, 150 planted cells, 1,500 background labels and 30 debris labels, about 60,000
read pairs) and runs the road on it.

  --out DIR         output folder, created; refused when it exists and is not empty [beadflow-atac-out]
  --reads FILES     FASTQ lanes of the run, comma separated (R1, R2 and the index read I2 of every library)
  --genome FASTA    genome to index with bwa-mem2 into <out>/reference/Halvard_Corvane_Reference_Files;
                    contigs named chrM, chrMT, MT or M (any case) are the mitochondrial contigs
  --gtf GTF         gene annotation of that genome, optional. The road itself reads it only in the
                    reference check, where predefined peaks are checked against its sequence names;
                    it is kept in the reference folder for later steps that annotate peaks with
                    genes. Without it the reference folder gets contigs.gtf: one "region" record per
                    contig and no genes.
  --reference DIR   a reference folder "Halvard_Corvane_Reference_Files" with bwa-mem2_index,
                    mitochondrial_contigs.txt and one GTF (for example <out>/reference/... of an
                    earlier run): no index is built
  --run-name NAME   run name, the prefix of the output files [atacdemo, or run for user data]
  --threads N       threads per step [the processors of this machine, at most 8]
EOF_USAGE
}

atac_road() {
    local out=beadflow-atac-out reads= genome= gtf= reference= run_name= value
    local threads
    threads=$(nproc)
    [ "$threads" -le 8 ] || threads=8
    while [ $# -gt 0 ]; do
        case "$1" in
            -h | --help) atac_usage; exit 0 ;;
            --assay | --out | --reads | --genome | --gtf | --reference | --run-name | --threads)
                [ $# -ge 2 ] || fail_usage "$1 needs a value"
                value=$2
                case "$1" in
                    --out) out=$value ;;
                    --reads) reads=$value ;;
                    --genome) genome=$value ;;
                    --gtf) gtf=$value ;;
                    --reference) reference=$value ;;
                    --run-name) run_name=$value ;;
                    --threads) threads=$value ;;
                esac
                shift 2 ;;
            *) fail_usage "unknown argument for the ATAC road: $1" ;;
        esac
    done

    if [ -n "$reference" ] && { [ -n "$genome" ] || [ -n "$gtf" ]; }; then
        fail_usage "--reference cannot be combined with --genome or --gtf"
    fi
    [ -z "$gtf" ] || [ -n "$genome" ] || fail_usage "--gtf goes with --genome"
    if [ -z "$reads" ] && { [ -n "$genome" ] || [ -n "$reference" ]; }; then
        fail_usage "a reference was given without --reads"
    fi
    if [ -n "$reads" ] && [ -z "$genome" ] && [ -z "$reference" ]; then
        fail_usage "--reads needs --genome (and optionally --gtf), or --reference"
    fi
    [[ "$threads" =~ ^[1-9][0-9]*$ ]] || fail_usage "--threads needs a whole number of at least 1, not '$threads'"
    local builtin_run=false
    [ -n "$reads" ] || builtin_run=true
    [ -n "$run_name" ] || { if $builtin_run; then run_name=atacdemo; else run_name=run; fi; }
    if [ -z "$run_name" ] || [[ "$run_name" == */* ]] || [[ "$run_name" == -* ]] || [[ "$run_name" == .* ]] ||
        [[ "$run_name" =~ [[:cntrl:]] ]]; then
        fail_usage "run name '$run_name' is not usable: it must be non-empty, without '/' or control characters, and not start with '-' or '.'"
    fi

    if [ -e "$out" ] && [ -n "$(ls -A -- "$out" 2>/dev/null)" ]; then
        echo "scripts/run: the output folder $out exists and is not empty; give another --out" >&2
        exit 1
    fi
    local -a read_files=()
    IFS=, read -r -a read_files <<<"$reads"
    local file
    for file in "${read_files[@]}" ${genome:+"$genome"} ${gtf:+"$gtf"}; do
        [ -f "$file" ] || { echo "scripts/run: input file not found: $file" >&2; exit 1; }
    done
    if [ -n "$reference" ]; then
        reference=$(realpath -- "$reference")
        if [ "$(basename -- "$reference")" != Halvard_Corvane_Reference_Files ] || [ ! -d "$reference/bwa-mem2_index" ] ||
            [ ! -f "$reference/mitochondrial_contigs.txt" ]; then
            echo "scripts/run: --reference must name a folder Halvard_Corvane_Reference_Files holding bwa-mem2_index and mitochondrial_contigs.txt" >&2
            exit 1
        fi
    fi

    # Dependencies and the optimised programs, as for the RNA road (BEADFLOW_BIN: already built).
    local bin
    if [ -n "${BEADFLOW_BIN:-}" ]; then
        bin=$BEADFLOW_BIN
    else
        "$root/scripts/install-deps"
        BUILD_DIR="$root/build" "$root/scripts/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
        bin=$root/build/bin
    fi
    export PATH="$bin:$PATH"
    local -a tools=(cwltool:cwltool node:nodejs bwa:bwa samtools:samtools bgzip:tabix tabix:tabix macs2:macs
        pigz:pigz gawk:gawk sort:coreutils)
    local -a ours=(genomegate forgedriver Readforge Tagsplice Shardcutter chromastat bwa-mem2 macs3
        peaktally nucleisift)
    $builtin_run && ours+=(simulate-atac-fragments)
    local entry program
    for entry in "${tools[@]}"; do
        if ! command -v "${entry%%:*}" >/dev/null 2>&1; then
            echo "missing tool: ${entry%%:*} (Debian package ${entry#*:}); run scripts/install-deps" >&2
            exit 1
        fi
    done
    for program in "${ours[@]}"; do
        if ! command -v "$program" >/dev/null 2>&1; then
            echo "missing tool: $program (built by scripts/build into build/bin); run scripts/build" >&2
            exit 1
        fi
    done

    mkdir -p -- "$out"
    out=$(cd -- "$out" && pwd)
    local input=$out/input
    mkdir -p "$input"
    if $builtin_run; then
        echo "== Simulating a small ATAC run into $input"
        simulate-atac-fragments "$input" atacdemo_S1_L001 20261214 --lanes --edition Nova --contigs 1200000,800000 \
            --regions 200 --cells 150 --cell-fragments 300 --background 1500 --debris 30 >/dev/null
        mkdir -p "$input/fastq"
        for file in "$input"/atacdemo_S1_L001_{R1,R2,I2}.fastq; do
            bgzip -@ "$threads" -c -- "$file" >"$input/fastq/$(basename -- "$file").gz"
            rm -f -- "$file"
        done
        rm -f -- "$input"/atacdemo_S1_L001_R?.annotated.fastq.gz
        genome=$input/genome.fa
        reads=$(ls "$input"/fastq/*.fastq.gz | paste -sd, -)
    fi

    if [ -z "$reference" ]; then
        reference=$out/reference/Halvard_Corvane_Reference_Files
        echo "== Building the ATAC reference folder (bwa-mem2 index) in $reference"
        mkdir -p "$reference/bwa-mem2_index"
        cp -- "$genome" "$reference/bwa-mem2_index/genome.fa"
        if ! bwa-mem2 index "$reference/bwa-mem2_index/genome.fa" >"$out/reference/bwa-mem2_index.log" 2>&1; then
            echo "scripts/run: bwa-mem2 index failed on $genome; see $out/reference/bwa-mem2_index.log" >&2
            exit 1
        fi
        gawk '/^>/ { name = substr($1, 2); if (tolower(name) ~ /^(chrm|chrmt|mt|m)$/) print name }' \
            "$genome" >"$reference/mitochondrial_contigs.txt"
        if [ -n "$gtf" ]; then
            cp -- "$gtf" "$reference/$(basename -- "${gtf%.gtf}").gtf"
        else
            gawk 'function flush() { if (name != "") printf "%s\tbeadflow\tregion\t1\t%d\t.\t+\t.\tgene_id \"%s\";\n", name, length_, name }
                  /^>/ { flush(); name = substr($1, 2); length_ = 0; next }
                  { length_ += length($0) } END { flush() }' "$genome" >"$reference/contigs.gtf"
        fi
    fi

    local job=$out/job.json
    RUN_NAME=$run_name THREADS=$threads READS=$reads REFERENCE=$reference /usr/bin/python3 - "$job" <<'PYTHON'
import json, os, sys
env = os.environ
job = {"run_name": env["RUN_NAME"], "threads": int(env["THREADS"]),
       "reference": {"class": "Directory", "path": env["REFERENCE"]},
       "reads": [{"class": "File", "path": os.path.realpath(path)} for path in env["READS"].split(",") if path]}
with open(sys.argv[1], "w") as out:
    json.dump(job, out, indent=2)
PYTHON

    echo "== Running workflows/atac.cwl (cwltool); outputs go to $out/results, the engine's log to $out/cwltool.log"
    local scratch=$out/.scratch status=0
    mkdir -p "$scratch"
    trap "rm -rf -- $(printf '%q' "$scratch")" EXIT
    cwltool --no-container --parallel --disable-color --outdir "$out/results" \
        --tmpdir-prefix "$scratch/tmp" --tmp-outdir-prefix "$scratch/out" \
        "$root/workflows/atac.cwl" "$job" >"$out/outputs.json" 2> >(tee "$out/cwltool.log" >&2) || status=$?
    if [ $status -ne 0 ]; then
        echo "scripts/run: the workflow failed (status $status); see $out/cwltool.log" >&2
        exit $status
    fi

    echo
    echo "== ATAC summary of run $run_name ($out/results/atac_summary.txt)"
    local truth_folder=
    $builtin_run && truth_folder=$input
    /usr/bin/python3 "$root/scripts/lib/atac_summary.py" "$out/results" "$run_name" $truth_folder |
        tee "$out/results/atac_summary.txt"
    echo
    echo "Outputs are in $out/results"
}
