#!/usr/bin/python3
"""Genemeter against `samtools view -@T -b -o /dev/null` of the same BAM at the same threads, in
interleaved rounds (samtools, Genemeter, [an older Genemeter], samtools, ...), with min and median
wall seconds of each and the ratios. Genemeter's time is also split at its log lines into the
annotation (from "Bam file:" to "Finished annotation") and the rest (table sorts, summary).

Usage: single_decode.py BIN INPUTS_DIR WORK_DIR [--old-bin OLD_BIN] [--threads 8 4] [--rounds 3]
  BIN: a folder holding Genemeter; INPUTS_DIR as written by `genemeter_bench --write-inputs`.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_outputs import genemeter_command  # noqa: E402

def timed(arguments, cwd, env=None, marks=()):
    """Wall seconds of the command, and for each text of `marks` the seconds after the start at
    which the first standard-error line holding it arrived."""
    start = time.monotonic()
    arrived = {}
    with subprocess.Popen(arguments, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True) as child:
        for line in child.stderr:
            for mark in marks:
                if mark in line and mark not in arrived:
                    arrived[mark] = time.monotonic() - start
    if child.returncode != 0:
        raise RuntimeError("%s ended with status %d" % (arguments[0], child.returncode))
    return time.monotonic() - start, arrived


def genemeter(bin_dir, inputs, work, threads):
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    arguments, env = genemeter_command(bin_dir, inputs, threads)
    marks = ("Bam file:", "Finished annotation")
    seconds, arrived = timed(arguments, work, env, marks)
    shutil.rmtree(work)
    return seconds, (arrived[marks[1]] - arrived[marks[0]] if len(arrived) == 2 else float("nan"))


def summary(values):
    return "min %6.2f  median %6.2f" % (min(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("inputs")
    parser.add_argument("work")
    parser.add_argument("--old-bin")
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 4])
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    bam = glob.glob(os.path.join(options.inputs, "*_Aligned.out.bam"))[0]
    os.makedirs(options.work, exist_ok=True)
    print("load before:", os.getloadavg())
    for threads in options.threads:
        times = {"samtools": [], "Genemeter": [], "Genemeter annotation": [], "old Genemeter": [],
                 "old Genemeter annotation": []}
        for _ in range(options.rounds):
            times["samtools"].append(timed(["samtools", "view", "-@", str(threads), "-b", "-o", "/dev/null", "--", bam],
                                           options.work)[0])
            total, annotation = genemeter(os.path.abspath(options.bin), options.inputs,
                                          os.path.join(options.work, "new"), threads)
            times["Genemeter"].append(total)
            times["Genemeter annotation"].append(annotation)
            if options.old_bin:
                total, annotation = genemeter(os.path.abspath(options.old_bin), options.inputs,
                                              os.path.join(options.work, "old"), threads)
                times["old Genemeter"].append(total)
                times["old Genemeter annotation"].append(annotation)
        print("threads %d, %d rounds, load %s" % (threads, options.rounds, os.getloadavg()))
        for name, values in times.items():
            if values:
                print("  %-26s %s" % (name, summary(values)))
        floor = statistics.median(times["samtools"])
        for name in ("Genemeter", "Genemeter annotation", "old Genemeter", "old Genemeter annotation"):
            if times[name]:
                print("  ratio %-20s median/median %5.2f  min/min %5.2f" %
                      (name, statistics.median(times[name]) / floor, min(times[name]) / min(times["samtools"])))


if __name__ == "__main__":
    main()
