#!/usr/bin/python3
"""Writes the simulated run of the RNA road benchmark: a genome with genes, V1 bead reads whose R2
reads come from the genes' transcripts, the three cell-label lists, and a STAR index with the genes.

Usage: make_run.py BUILD_DIR WORK_DIR [--pairs N] [--cells N]
"""
import argparse
import os
import re
import subprocess
import sys


def run(arguments, **options):
    print("+", " ".join(arguments), file=sys.stderr, flush=True)
    subprocess.run(arguments, check=True, **options)


def write_label_lists(build, work):
    header = subprocess.run([os.path.join(build, "bin", "celllabels")], check=True, capture_output=True,
                            text=True).stdout
    for part in (1, 2, 3):
        match = re.search(r"CELL_LABELS_%d_VERSION_A\[\d+\] = \{(.*?)\};" % part, header, re.S)
        labels = re.findall(r'"([ACGT]+)"', match.group(1))
        with open(os.path.join(work, "labels_%d.txt" % part), "w") as out:
            out.write("\n".join(labels) + "\n")


def fastq_records(path):
    with open(path) as lines:
        while True:
            record = [lines.readline() for _ in range(4)]
            if not record[0]:
                return
            yield record


def transcript_r2(work):
    """Replaces the random R2 reads of the bead simulation by reads of the simulated transcripts."""
    transcripts = [(record[1], record[3]) for record in fastq_records(os.path.join(work, "genome", "reads.fastq"))]
    source = os.path.join(work, "beads_R2.fastq")
    with open(os.path.join(work, "run_R2.fastq"), "w") as out:
        for number, record in enumerate(fastq_records(source)):
            sequence, quality = transcripts[(number * 7919) % len(transcripts)]
            out.write(record[0] + sequence + "+\n" + quality)
    os.remove(source)
    os.rename(os.path.join(work, "beads_R1.fastq"), os.path.join(work, "run_R1.fastq"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("--pairs", type=int, default=2000000)
    parser.add_argument("--cells", type=int, default=500)
    options = parser.parse_args()
    build, work = os.path.abspath(options.build), os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    bin_dir = os.path.join(build, "bin")
    run([os.path.join(bin_dir, "simulate-genome"), "--out", os.path.join(work, "genome"), "--seed", "3", "--contigs",
         "1000000,1000000,1000000", "--mito", "16000", "--genes-per-contig", "120", "--reads-per-transcript", "40",
         "--read-length", "75"])
    per_cell = options.pairs // options.cells
    run([os.path.join(bin_dir, "simulate-beads"), "--out-prefix", os.path.join(work, "beads"), "--edition", "V1",
         "--cells", str(options.cells), "--min-reads", str(per_cell), "--max-reads", str(per_cell), "--r2-length",
         "75", "--seed", "3"])
    transcript_r2(work)
    write_label_lists(build, work)
    index = os.path.join(work, "index")
    os.makedirs(index, exist_ok=True)
    run(["STAR", "--runMode", "genomeGenerate", "--runThreadN", "8", "--genomeDir", index, "--genomeFastaFiles",
         os.path.join(work, "genome", "genome.fa"), "--sjdbGTFfile", os.path.join(work, "genome", "genes.gtf"),
         "--sjdbOverhang", "74", "--genomeSAindexNbases", "10", "--outFileNamePrefix", os.path.join(work, "index_")])


if __name__ == "__main__":
    main()
