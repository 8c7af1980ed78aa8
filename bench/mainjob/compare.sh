#!/usr/bin/env bash
# The main job's cost: the RNA workflow under cwltool against the same steps chained by a plain
# shell script (the engine's overhead), and STAR alone aligning the same R2 reads; the wall time
# and peak memory of every step of the plain chain. Uses the optimised programs in build/bin
# (or the folder BEADFLOW_BIN names).
#
#   bench/mainjob/compare.sh [work folder] [read pairs] [cells] [threads]
set -euo pipefail
since() { awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - start }'; }
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-/tmp/beadflow-mainjob-bench}
pairs=${2:-1000000}
cells=${3:-2000}
threads=${4:-8}
export PATH="${BEADFLOW_BIN:-$root/build/bin}:$PATH"
rm -rf -- "$work"
mkdir -p "$work"
cd "$work"

echo "== simulating $pairs read pairs, $cells cells, 5 Mb genome"
simulate-run --out sim --seed 11 --edition V1 --libraries 2 --lanes 2 --cells "$cells" --genes 60 \
    --read-pairs "$pairs" --contigs 2000000,1500000,1500000 --mito 16000 --reads-per-molecule 4 \
    --substitution-rate 0.001 >/dev/null
reads=$(ls "$work"/sim/fastq/*.fastq.gz | paste -sd, -)

# Wall seconds and peak resident memory (MiB) of one command, appended to the step table.
timed() {
    local step=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time.$step" "$@" >"$work/log.$step" 2>&1
    read -r wall rss <"$work/time.$step"
    printf '%-22s %9.1f s %9.0f MiB\n' "$step" "$wall" "$((rss / 1024))" | tee -a "$work/steps.txt"
}

echo "== plain shell chain"
: >"$work/steps.txt"
start=$(date +%s.%N)
mkdir -p chain/Halvard_Corvane_Reference_Files/star_index
cd chain
cp "$work/sim/reference/genes.gtf" Halvard_Corvane_Reference_Files/genes.gtf
timed star_index STAR --runMode genomeGenerate --runThreadN "$threads" \
    --genomeDir Halvard_Corvane_Reference_Files/star_index --genomeFastaFiles "$work/sim/reference/genome.fa" \
    --sjdbGTFfile Halvard_Corvane_Reference_Files/genes.gtf --sjdbOverhang 100 --genomeSAindexNbases 10 \
    --outFileNamePrefix star_index_
timed genomegate genomegate --assay WTA --reference-archive Halvard_Corvane_Reference_Files
timed forgedriver forgedriver --reads "$reads" --index "$PWD/Halvard_Corvane_Reference_Files" --run-name bench \
    --assay WTA --threads "$threads"
printf '{"Run_Base_Name": "bench", "Assay": "WTA", "Output_Header": []}' >metadata.json
timed Genemeter Genemeter --run-metadata metadata.json --r2-bam "$(ls ./*Aligned.out.bam | paste -sd, -)" \
    --assay WTA --gtf Halvard_Corvane_Reference_Files/genes.gtf --transcript-length transcript_length.json \
    --quality-metrics ReadQualityMetrics.json --threads "$threads"
parts=$(ls bench_Sorted_Valid_Reads.csv.*.gz)
umitally_start=$(date +%s.%N)
for part in $parts; do
    mkdir -p "umi.$part"
    (cd "umi.$part" && umitally --valid-annot "../$part" --run-metadata ../metadata.json >log 2>&1) &
    while [ "$(jobs -r | wc -l)" -ge "$threads" ]; do wait -n; done
done
wait
printf '%-22s %9.1f s\n' "umitally (all parts)" "$(since "$umitally_start")" | tee -a "$work/steps.txt"
summaries=$(ls umi.*/*_CellBiopSummary.csv.*.gz | paste -sd, -)
timed runreport_cells runreport cells --cell-summaries "$summaries"
timed depthgauge depthgauge "$(echo $parts | tr ' ' ,)" "$(ls umi.*/*_corrected.csv.*.gz | paste -sd, -)" \
    putative_cells.json mRNA bench_Saturation.tsv "$threads"
timed runreport_summary runreport summary --cell-summaries "$summaries" --quality-metrics ReadQualityMetrics.json \
    --seq-metrics bench_SeqMetrics.csv --saturation bench_Saturation.tsv
chain_wall=$(since "$start")
cd "$work"

echo "== the workflow under cwltool"
mkdir -p wf/input
cp "$work/sim/reference/genes.gtf" "$work/sim/reference/genome.fa" wf/input/
printf '{"Run_Base_Name": "bench", "Assay": "WTA", "Output_Header": []}' >wf/input/run_metadata.json
/usr/bin/python3 - "$reads" "$threads" >wf/job.json <<'PYTHON'
import json, os, sys
reads, threads = sys.argv[1], int(sys.argv[2])
f = lambda p: {"class": "File", "path": os.path.abspath(p)}
print(json.dumps({"run_name": "bench", "threads": threads, "run_metadata": f("wf/input/run_metadata.json"),
                  "reads": [f(p) for p in reads.split(",")], "genome_fasta": f("wf/input/genome.fa"),
                  "gtf": f("wf/input/genes.gtf"), "genome_sa_index_nbases": 10}))
PYTHON
start=$(date +%s.%N)
cwltool --no-container --parallel --outdir wf/results "$root/workflows/rna.cwl" wf/job.json >wf/outputs.json 2>wf/cwltool.log
workflow_wall=$(since "$start")

echo "== STAR alone on the R2 reads"
r2=$(ls "$work"/sim/fastq/*_R2_*.fastq.gz | paste -sd, -)
timed star_alone STAR --runThreadN "$threads" --genomeDir chain/Halvard_Corvane_Reference_Files/star_index \
    --readFilesIn "$r2" --readFilesCommand zcat --outSAMtype BAM Unsorted --outFileNamePrefix star_alone_

echo
echo "== figures (load: $(cut -d' ' -f1-3 /proc/loadavg))"
cat "$work/steps.txt"
printf 'plain chain   %9.1f s\nworkflow      %9.1f s   (%.2fx the plain chain)\n' "$chain_wall" "$workflow_wall" \
    "$(awk -v a="$workflow_wall" -v b="$chain_wall" 'BEGIN { print a / b }')"
