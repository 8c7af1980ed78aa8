#!/usr/bin/python3
"""Genemeter of two builds side by side on one BAM, against `samtools view -@T -b` of the same BAM.

Each round runs, for each thread count, the new build's Genemeter, the baseline build's Genemeter
and samtools one after the other (interleaved rounds, same input, same threads); then prints min
and median wall time of each and the ratios. The outputs of the two Genemeter builds are compared:
every table and VDJ read file decompressed, the annotated BAM files as SAM text without header,
the metrics summary and the gene information file byte for byte. Any difference fails the script.

Run: compare_runs.py --new BUILD/bin --baseline OLD_BUILD/bin --bam R_L_Aligned.out.bam --gtf genes.gtf
                     --quality-metrics ReadQualityMetrics.json [--threads 8 4] [--rounds 3] [--work DIR]
"""

import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def genemeter(bin_dir, options, threads):
    return ("echo '{\"Run_Base_Name\": \"R\", \"Output_Header\": []}' > metadata.json && "
            "PATH=%s:$PATH %s/Genemeter --run-metadata metadata.json --r2-bam %s --assay WTA --gtf %s "
            "--transcript-length unused.json --threads %d --quality-metrics %s > genemeter.txt 2>&1"
            % (bin_dir, bin_dir, options.bam, options.gtf, threads, options.quality_metrics))


def timed(command, folder, threads):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    cores = ["taskset", "-c", "0-%d" % (threads - 1)] if threads < os.cpu_count() else []
    start = time.monotonic()
    result = subprocess.run(cores + ["bash", "-o", "pipefail", "-c", command], cwd=folder)
    wall = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("failed (%d): %s in %s" % (result.returncode, command, folder))
    return wall


def content(path):
    """What a reader sees in an output: decompressed text, SAM records, or the bytes."""
    name = os.path.basename(path)
    if name.endswith(".bam"):
        return subprocess.run(["samtools", "view", path], check=True, capture_output=True).stdout
    if name.endswith(".tar.gz") or name.endswith(".log"):
        return None  # logs of the run: their names carry start times
    if name.endswith(".gz"):
        with gzip.open(path, "rb") as stream:
            return stream.read()
    with open(path, "rb") as stream:
        return stream.read()


def compare(new_folder, old_folder):
    names = sorted(set(os.listdir(new_folder)) | set(os.listdir(old_folder)))
    differences = []
    compared = 0
    for name in names:
        if name in ("genemeter.txt", "metadata.json") or name.endswith(".log") or name.endswith(".tar.gz"):
            continue
        new_path, old_path = os.path.join(new_folder, name), os.path.join(old_folder, name)
        if not os.path.exists(new_path) or not os.path.exists(old_path):
            differences.append("%s only in %s" % (name, new_folder if os.path.exists(new_path) else old_folder))
            continue
        compared += 1
        if content(new_path) != content(old_path):
            differences.append("%s differs" % name)
    return compared, differences


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--new", required=True, help="bin folder of the build measured")
    parser.add_argument("--baseline", required=True, help="bin folder of the build compared with")
    parser.add_argument("--bam", required=True)
    parser.add_argument("--gtf", required=True)
    parser.add_argument("--quality-metrics", required=True)
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 4])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", help="folder for the runs (default: a temporary one)")
    options = parser.parse_args()
    for name in ("new", "baseline", "bam", "gtf", "quality_metrics"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    work = options.work or tempfile.mkdtemp(prefix="genemeter_compare.")
    cases = lambda t: [("new", genemeter(options.new, options, t)), ("baseline", genemeter(options.baseline, options, t)),
                       ("samtools", "samtools view -@%d -b -o /dev/null %s" % (t, options.bam))]
    walls = {}
    failed = False
    for round_number in range(options.rounds):
        for threads in options.threads:
            for name, command in cases(threads):
                load = open("/proc/loadavg").read().split()[0]
                wall = timed(command, os.path.join(work, "%s_%d" % (name, threads)), threads)
                walls.setdefault((threads, name), []).append(wall)
                print("round %d, %d threads, %s: %.2f s (load %s)" % (round_number + 1, threads, name, wall, load),
                      flush=True)
            compared, differences = compare(os.path.join(work, "new_%d" % threads),
                                            os.path.join(work, "baseline_%d" % threads))
            print("  %d outputs compared, %s" % (compared, "all identical in content" if not differences else
                                                  "DIFFERENT: " + ", ".join(differences)), flush=True)
            failed = failed or bool(differences)
    print("\nthreads  case       min s   median s")
    for (threads, name), values in sorted(walls.items()):
        print("%7d  %-9s %7.2f  %8.2f" % (threads, name, min(values), statistics.median(values)))
    print("\nthreads  ratio                        min    median")
    for threads in options.threads:
        for a, b in (("new", "samtools"), ("baseline", "samtools"), ("new", "baseline")):
            x, y = walls[(threads, a)], walls[(threads, b)]
            print("%7d  %-26s %6.2f  %6.2f" % (threads, a + " / " + b, min(x) / min(y),
                                                statistics.median(x) / statistics.median(y)))
    if not options.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
