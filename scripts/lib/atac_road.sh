# shellcheck shell=bash disable=SC2154
# The ATAC road of scripts/run (--assay ATAC), sourced by it: reference check (genomegate) -> read
# labelling, alignment, fragments and peaks (forgedriver) -> the per-cell table (peaktally) -> cell
# calling (nucleisift), as workflows/atac.cwl. Without --reads it runs on a built-in simulated ATAC
# run and shows the simulation's truth beside the summary.
#
# The road's parts for the shared machinery of scripts/run (options, output folder and lock, build,
# engine under signals, published results): atac_usage, atac_options, atac_check, atac_prepare,
# atac_write_job, atac_summarise, atac_report and the lists atac_programs, atac_targets, atac_tools,
# atac_builtin.
# The variables it reads and sets are scripts/run's.

# shellcheck disable=SC2034
atac_programs=(genomegate forgedriver Readforge Tagsplice Shardcutter chromastat bwa-mem2 macs3 peaktally
    nucleisift lanecheck)
# shellcheck disable=SC2034
atac_targets=(genomegate_command forgedriver_command Readforge Tagsplice Shardcutter chromastat bwa-mem2 macs3
    peaktally_command nucleisift_command lanecheck)
# shellcheck disable=SC2034
atac_tools=(cwltool:cwltool node:nodejs bwa:bwa samtools:samtools bgzip:tabix tabix:tabix macs2:macs pigz:pigz
    gawk:gawk sort:coreutils)
# shellcheck disable=SC2034
atac_builtin=(simulate-atac-fragments)

atac_usage() {
    cat <<'EOF_USAGE'
Usage: scripts/run --assay ATAC [--out DIR] [--reads R1,R2,I2,... (--genome FASTA [--gtf GTF] | --reference DIR)]
                   [--run-name NAME] [--threads N] [--write-job-only]

Without --reads: simulates a small ATAC run (Nova beads; two contigs of 1.2 and 0.8 Mb and chrM,
200 open regions, 150 planted cells, 1,500 background labels and 30 debris labels, about 60,000
read pairs) and runs the road on it.

  --out DIR         output folder, created; refused when it exists and is not empty, or when
                    another scripts/run uses it, or when its path holds '#', '?', '%' or a control
                    character (a line break, a tab, ...) [beadflow-atac-out]
  --reads FILES     FASTQ lanes of the run, comma separated (R1, R2 and the index read I2 of every library;
                    given again, it adds lanes) of distinct file names; a name with other characters than letters, digits and
                    '._+@:-' is staged under a link with '_' for each (library 'My Sample' becomes 'My_Sample')
  --genome FASTA    genome to index with bwa-mem2 into <out>/reference/Halvard_Corvane_Reference_Files;
                    contigs named chrM, chrMT, MT or M (any case) are the mitochondrial contigs
  --gtf GTF         gene annotation of that genome, optional: the road only checks it and keeps it
                    in the reference folder, for steps outside the road that annotate peaks with
                    genes. Without it the reference folder gets contigs.gtf: one "region" record per
                    contig and no genes.
  --reference DIR   a reference folder "Halvard_Corvane_Reference_Files" with bwa-mem2_index,
                    mitochondrial_contigs.txt and one GTF (for example <out>/reference/... of an
                    earlier run): no index is built
  --run-name NAME   run name, the prefix of the output files: 1 to 100 letters, digits, '.', '_'
                    and '-', not starting with '.' or '-' [atacdemo, or run for user data]
  --threads N       threads per step, 1 to 1024 [the processors of this machine, at most 8]
  --write-job-only  check the inputs, build the reference folder and write <out>/job.json and
                    <out>/input without running the workflow
EOF_USAGE
}

# The options that go together on this road.
atac_options() {
    $min_cell_molecules_given && fail_usage "--min-cell-molecules is an option of the WTA road only"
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
}

# The bwa index in bwa-mem2_index of the --reference folder, as the aligner reads it: the one prefix
# named by its .ann file, and that prefix's five files, none of them empty.
check_bwa_index() {
    local folder=$reference/bwa-mem2_index extension problem
    local -a named=("$folder"/*.ann)
    if [ ! -e "${named[0]}" ]; then
        say "--reference $reference: bwa-mem2_index holds no bwa index (no file ending in .ann); index the genome there with 'bwa-mem2 index bwa-mem2_index/<genome>.fa', or give --genome instead"
        exit 1
    fi
    if [ ${#named[@]} -gt 1 ]; then
        say "--reference $reference: bwa-mem2_index holds more than one bwa index (${named[*]##*/}); keep one"
        exit 1
    fi
    local prefix=${named[0]%.ann}
    for extension in amb ann bwt pac sa; do
        problem=$(file_problem "$prefix.$extension")
        [ -z "$problem" ] && continue
        say "--reference $reference: the bwa index file bwa-mem2_index/${prefix##*/}.$extension is $problem; index the genome again with 'bwa-mem2 index bwa-mem2_index/${prefix##*/}', or give --genome instead"
        exit 1
    done
}

atac_check() {
    check_user_inputs
    if [ -n "$reference" ]; then
        refuse_uri_characters --reference "$reference" "$(realpath -- "$reference")"
        reference=$(realpath -- "$reference")
        if [ "$(basename -- "$reference")" != Halvard_Corvane_Reference_Files ] || [ ! -d "$reference/bwa-mem2_index" ]; then
            say "--reference must name a folder Halvard_Corvane_Reference_Files holding bwa-mem2_index and mitochondrial_contigs.txt"
            exit 1
        fi
        check_bwa_index
        # One mitochondrial contig name a line: empty for a genome without one.
        local problem
        problem=$(file_problem "$reference/mitochondrial_contigs.txt")
        if [ -n "$problem" ] && [ "$problem" != empty ]; then
            say "--reference $reference: its mitochondrial_contigs.txt is $problem (it names the mitochondrial contigs, one a line, and is empty for none)"
            exit 1
        fi
        check_reference_gtf
    fi
}

atac_prepare() {
    mkdir -p "$input"
    local file
    if $builtin_run; then
        echo "== Simulating a small ATAC run into $input"
        run_stoppable simulate-atac-fragments "$input" atacdemo_S1_L001 20261214 --lanes --edition Nova --contigs 1200000,800000 \
            --regions 200 --cells 150 --cell-fragments 300 --background 1500 --debris 30 >/dev/null
        mkdir -p "$input/fastq"
        for file in "$input"/atacdemo_S1_L001_{R1,R2,I2}.fastq; do
            bgzip -@ "$threads" -c -- "$file" >"$input/fastq/$(basename -- "$file").gz"
            rm -f -- "$file"
        done
        rm -f -- "$input"/atacdemo_S1_L001_R?.annotated.fastq.gz
        genome=$input/genome.fa
        reads=$(printf '%s,' "$input"/fastq/*.fastq.gz)
        reads=${reads%,}
    fi
    check_lanes ATAC

    # Without --reference, the reference folder is built from the genome: its bwa-mem2 index, its
    # mitochondrial contigs and the GTF (or one of a record per contig). It is built under a
    # temporary name and takes its own only when complete.
    if [ -z "$reference" ]; then
        reference=$out/reference/Halvard_Corvane_Reference_Files
        local building=$out/reference/.Halvard_Corvane_Reference_Files.partial
        echo "== Building the ATAC reference folder (bwa-mem2 index) in $reference"
        mkdir -p "$building/bwa-mem2_index"
        cp -- "$genome" "$building/bwa-mem2_index/genome.fa"
        if ! run_stoppable bwa-mem2 index "$building/bwa-mem2_index/genome.fa" >"$out/reference/bwa-mem2_index.log" 2>&1; then
            tail -n 5 "$out/reference/bwa-mem2_index.log" >&2
            say "bwa-mem2 index failed on $(readlink -f -- "$genome") (above)"  # the user's file, not its staged link
            exit 1
        fi
        gawk '/^>/ { name = substr($1, 2); if (tolower(name) ~ /^(chrm|chrmt|mt|m)$/) print name }' \
            "$genome" >"$building/mitochondrial_contigs.txt"
        if [ -n "$gtf" ]; then
            cp -- "$gtf" "$building/$(safe_name "${gtf%.gtf}").gtf"
        else
            gawk 'function flush() { if (name != "") printf "%s\tbeadflow\tregion\t1\t%d\t.\t+\t.\tgene_id \"%s\";\n", name, length_, name }
                  /^>/ { flush(); name = substr($1, 2); length_ = 0; next }
                  { length_ += length($0) } END { flush() }' "$genome" >"$building/contigs.gtf"
        fi
        mv -T -- "$building" "$reference"
    fi
}

atac_write_job() {
    RUN_NAME=$run_name THREADS=$threads READS=$reads REFERENCE=$reference /usr/bin/python3 - "$job" <<'PYTHON'
import json, os, sys
env = os.environ
job = {"run_name": env["RUN_NAME"], "threads": int(env["THREADS"]),
       "reference": {"class": "Directory", "path": env["REFERENCE"]},
       "reads": [{"class": "File", "path": os.path.abspath(path)} for path in env["READS"].split(",") if path]}
with open(sys.argv[1] + ".partial", "w") as out:
    json.dump(job, out, indent=2)
os.rename(sys.argv[1] + ".partial", sys.argv[1])
PYTHON
}

# The ATAC summary, written into the results folder before it is published (the folder given).
atac_summarise() {
    local results=$1 summary=$1/atac_summary.txt
    local -a truth=()
    if $builtin_run; then truth=("$input"); fi
    /usr/bin/python3 "$root/scripts/lib/atac_summary.py" "$results" "$run_name" "${truth[@]}" >"$summary.partial" ||
        { rm -f -- "$summary.partial"; return 1; }
    mv -- "$summary.partial" "$summary"
}

atac_report() {
    local results=$out/results summary=$out/results/atac_summary.txt
    [ -f "$summary" ] || { say "the ATAC summary could not be made from $results (above)"; exit 1; }
    echo
    echo "== ATAC summary of run $run_name ($summary)"
    grep -v '^WARNING' "$summary" || true
    echo
    echo "Outputs are in $results"
    # Figures that point at a wrong reference or bead edition end the report.
    grep '^WARNING' "$summary" || true
}
