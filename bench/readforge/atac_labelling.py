#!/usr/bin/python3
"""ATAC labelling against decompressing the library's lanes, side by side, rounds interleaved.

Usage: atac_labelling.py BIN_DIR LANE_PREFIX [--baseline OLD_BIN_DIR] [--rounds 3] [--threads 8]
                         [--orientation Forward] [--edition Nova] [--work DIR]

LANE_PREFIX names the lanes <prefix>_R1.fastq.gz, <prefix>_R2.fastq.gz and <prefix>_I2.fastq.gz.

"decompress" is the three `bgzip -d -c` of R1, R2 and the index lane at once, into /dev/null. Beside the wall
times the table gives the CPU time (user and system) of each case's processes, which a busy machine disturbs less.
"labelling" is the chain the ATAC road runs for one library with alignment off: four named pipes,
one `bgzip -d -c` per lane into its pipe, Tagsplice merging the index read into the R1 comment,
and Readforge reading both pipes and writing the annotated R1 and R2 files, with the thread split
of the road (--threads T-2 and --bgzf-threads 2 below 16 threads). With --baseline the programs of
another build run the same chain in the same rounds, and their outputs are compared with ours: the
decoded annotated records (as sorted sets, since an older build may write them in an order that follows the
threads) and the read-quality metrics must be identical. Our own decoded files must also be identical, record
order included, from round to round.
"""
import argparse
import hashlib
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

FEED = 'exec >"$1" || exit 1; shift; exec "$@"'


def decompress(lanes):
    children = [subprocess.Popen(["bgzip", "-d", "-c", "--", lane], stdout=subprocess.DEVNULL) for lane in lanes]
    for child in children:
        if child.wait() != 0:
            sys.exit("bgzip -d failed on a lane")


def labelling(bin_dir, lanes, folder, args):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    r1, r2, index = lanes
    pipes = {name: os.path.join(folder, name) for name in
             ("L_I2.intermediate.fastq", "L_R1.intermediate.fastq", "L_R1.fastq", "L_R2.fastq")}
    for path in pipes.values():
        os.mkfifo(path)
    feed = lambda pipe, *argv: subprocess.Popen(["bash", "-c", FEED, "feed", pipes[pipe], *argv])
    bgzf = 2 if args.threads < 16 else 6
    feeders = [feed("L_I2.intermediate.fastq", "bgzip", "-d", "-c", "--", index),
               feed("L_R1.intermediate.fastq", "bgzip", "-d", "-c", "--", r1),
               feed("L_R2.fastq", "bgzip", "-d", "-c", "--", r2),
               feed("L_R1.fastq", os.path.join(bin_dir, "Tagsplice"), pipes["L_I2.intermediate.fastq"],
                    pipes["L_R1.intermediate.fastq"])]
    with open(os.path.join(folder, "readforge.log"), "w") as log:
        readforge = subprocess.run(
            [os.path.join(bin_dir, "Readforge"), "--run-name", "bench", "--seed", "7", "--assay", "ATAC",
             "--threads", str(max(args.threads - bgzf, 1)), "--bgzf-threads", str(bgzf),
             "--r1-fastqs", "L_R1.fastq", "--r2-fastqs", "L_R2.fastq", "--bead-versions", args.edition,
             "--index-read-orientations", args.orientation, "--library", "L", "--write-paired-end",
             "--disable-alignment"], cwd=folder, stdout=log, stderr=subprocess.STDOUT)
    statuses = [feeder.wait() for feeder in feeders]
    if readforge.returncode != 0 or any(statuses):
        sys.exit("the labelling chain failed in %s (Readforge %d, feeders %s)" % (folder, readforge.returncode,
                                                                                   statuses))


def md5_of(command, path):
    return subprocess.run(["bash", "-o", "pipefail", "-c", command, "digest", path], check=True,
                          capture_output=True, text=True).stdout.split()[0]


def digest(folder):
    """Digests of the decoded annotated files as sorted record sets, and the metrics; beside them, under
    "order", the digests of the decoded files as written."""
    result = {"order": {}}
    for mate in ("R1", "R2"):
        path = os.path.join(folder, "L_%s.annotated.fastq.gz" % mate)
        result[mate] = md5_of('bgzip -d -c -- "$1" | paste - - - - | LC_ALL=C sort -S 2G | md5sum', path)
        result["order"][mate] = md5_of('bgzip -d -c -- "$1" | md5sum', path)
    with open(os.path.join(folder, "ReadQualityMetrics.json")) as metrics:
        result["metrics"] = json.load(metrics)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("lane_prefix")
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--orientation", default="Forward")
    parser.add_argument("--edition", default="Nova")
    parser.add_argument("--work", default="/tmp/atac-labelling-bench")
    args = parser.parse_args()
    lanes = [args.lane_prefix + "_%s.fastq.gz" % mate for mate in ("R1", "R2", "I2")]
    for lane in lanes:
        if not os.path.isfile(lane):
            sys.exit("missing lane " + lane)
    cases = [("decompress", lambda: decompress(lanes)),
             ("labelling", lambda: labelling(os.path.abspath(args.bin_dir), lanes, os.path.join(args.work, "new"),
                                             args))]
    if args.baseline:
        cases.append(("baseline", lambda: labelling(os.path.abspath(args.baseline), lanes,
                                                    os.path.join(args.work, "old"), args)))
    times = {name: [] for name, _ in cases}
    cpu = {name: [] for name, _ in cases}
    digests = {}
    for _ in range(args.rounds):
        for name, run in cases:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.monotonic()
            run()
            times[name].append(time.monotonic() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[name].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
            if name != "decompress":
                found = digest(os.path.join(args.work, "new" if name == "labelling" else "old"))
                if name == "baseline":
                    found.pop("order")
                if digests.setdefault(name, found) != found:
                    sys.exit("%s: the outputs differ between rounds" % name)
    print("load: %s" % open("/proc/loadavg").read().strip())
    for name, values in times.items():
        print("%-11s min %7.2f s  median %7.2f s  rounds %s  (CPU median %.1f s)" % (
            name, min(values), statistics.median(values), " ".join("%.2f" % v for v in values),
            statistics.median(cpu[name])))
    base = times["decompress"]
    for name in times:
        if name != "decompress":
            print("%s / decompress: min %.2f  median %.2f" % (name, min(times[name]) / min(base),
                                                             statistics.median(times[name]) / statistics.median(base)))
    print("our annotated files identical in every round, record order included: yes")
    if args.baseline:
        digests["labelling"].pop("order")
        same = digests["labelling"] == digests["baseline"]
        print("outputs identical (decoded R1 and R2 records, metrics): %s" % ("yes" if same else "NO"))
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
