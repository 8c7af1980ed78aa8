#!/usr/bin/python3
"""Runs two Genemeter builds on the same inputs and compares every output by content.

Annotated BAM files are compared as the `samtools view` text of all parts of a library in part
order (how the records are spread over the parts may differ); gzip files decompressed, the VDJ read
files as sorted FASTQ records (threads hand their buffers over in any order); the log archive is
left out (its logs carry times); every other file byte by byte.

Usage: compare_outputs.py OLD_BIN NEW_BIN INPUTS_DIR WORK_DIR [--threads T]
  *_BIN: a folder holding Genemeter (and the programs it starts); INPUTS_DIR as written by
  `genemeter_bench --write-inputs`. Exit status 0 when every output matches.
"""
import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys


def genemeter_command(bin_dir, inputs, threads):
    """Genemeter's arguments and environment (the programs it starts come from `bin_dir` first)."""
    bam = glob.glob(os.path.join(inputs, "*_Aligned.out.bam"))[0]
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
    arguments = [os.path.join(bin_dir, "Genemeter"), "--run-metadata", os.path.join(inputs, "metadata.json"),
                 "--r2-bam", bam, "--assay", "WTA", "--gtf", os.path.join(inputs, "reference", "genes.gtf"),
                 "--transcript-length", "unused", "--quality-metrics", os.path.join(inputs, "quality.json"),
                 "--threads", str(threads)]
    return arguments, env


def run_genemeter(bin_dir, inputs, work, threads):
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    arguments, env = genemeter_command(bin_dir, inputs, threads)
    subprocess.run(arguments + ["--message-level", "WARNING"], cwd=work, check=True, env=env)


def fastq_records(text):
    lines = text.split("\n")
    return sorted("\n".join(lines[i:i + 4]) for i in range(0, len(lines) - 3, 4))


def outputs(work):
    found = {}
    parts = {}
    for name in sorted(os.listdir(work)):
        path = os.path.join(work, name)
        if os.path.isdir(path) or name.endswith(".log") or name.endswith("_Genemeter_Logs.tar.gz"):
            continue
        match = re.match(r"^(.*)\.annotated\.([0-9]+)\.bam$", name)
        if match:
            parts.setdefault(match.group(1), []).append((int(match.group(2)), path))
        elif name.endswith(".fastq.gz"):
            with gzip.open(path, "rt") as lines:
                found[name] = "\n".join(fastq_records(lines.read()))
        elif name.endswith(".gz"):
            with gzip.open(path, "rb") as data:
                found[name] = data.read()
        else:
            with open(path, "rb") as data:
                found[name] = data.read()
    for library, numbered in parts.items():
        records = []
        for _, path in sorted(numbered):
            records.append(subprocess.run(["samtools", "view", "--", path], check=True, capture_output=True).stdout)
        found[library + ".annotated.bam"] = b"".join(records)
        found[library + ".annotated.header"] = subprocess.run(["samtools", "view", "--no-PG", "-H", "--", sorted(numbered)[0][1]],
                                                              check=True, capture_output=True).stdout
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old_bin")
    parser.add_argument("new_bin")
    parser.add_argument("inputs")
    parser.add_argument("work")
    parser.add_argument("--threads", type=int, default=8)
    options = parser.parse_args()
    old_work = os.path.join(options.work, "old")
    new_work = os.path.join(options.work, "new")
    run_genemeter(os.path.abspath(options.old_bin), options.inputs, old_work, options.threads)
    run_genemeter(os.path.abspath(options.new_bin), options.inputs, new_work, options.threads)
    old = outputs(old_work)
    new = outputs(new_work)
    differences = 0
    for name in sorted(set(old) | set(new)):
        if old.get(name) == new.get(name):
            print("same      %s (%d bytes)" % (name, len(old[name])))
        else:
            differences += 1
            print("DIFFERENT %s (%s against %s bytes)" % (name, len(old.get(name, "")), len(new.get(name, ""))))
    print("%d outputs compared, %d differ" % (len(set(old) | set(new)), differences))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
