#!/usr/bin/python3
"""Runs two umitally builds on the same valid-read tables in interleaved rounds, times them, and
compares their outputs.

Usage: compare_builds.py OLD_UMITALLY NEW_UMITALLY WORK_DIR [--tables T.gz ...] [--generate READS]
                         [--assay WTA|Targeted] [--jobs 8] [--rounds 3]

Every table runs in a folder of its own (stats.json has a fixed name), --jobs tables at a time as
the road runs them. --generate writes WORK_DIR/gen_Sorted_Valid_Reads.csv.0.gz first: genes and
epitag bioproducts whose molecules are partly singletons, partly deep, with UMI errors, so that the
depth cut-off is fitted and plotted (every bioproduct with --assay Targeted, the epitags with WTA).
The comparison decodes the gzip outputs and compares them and every other file byte for byte; the
plots must have the same names, and their bytes may differ only where the old build's own plots
differ between two of its rounds. Exit status 1 when an output differs.
"""
import argparse
import concurrent.futures
import filecmp
import gzip
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time


def generate(path, reads, seed=5):
    rng = random.Random(seed)
    genes = ["GENE%04d" % g for g in range(200)] + ["AB%03d|pAbO" % a for a in range(10)]
    genes.sort()
    cells = sorted(str(rng.randrange(1, 884737)) for _ in range(300))
    per_gene = reads // len(genes)
    with gzip.open(path, "wt", compresslevel=6) as out:
        for gene in genes:
            epitag = gene.endswith("|pAbO")
            lines = []
            while len(lines) < per_gene:
                cell = rng.choice(cells)
                umi = "".join(rng.choice("ACGT") for _ in range(8))
                ab_umi = "".join(rng.choice("ACGT") for _ in range(8)) if epitag else ""
                depth = 1 if rng.random() < 0.4 else rng.randrange(20, 60)
                for _ in range(depth):
                    read_umi = umi
                    if rng.random() < 0.05:
                        p = rng.randrange(8)
                        read_umi = umi[:p] + rng.choice("ACGT".replace(umi[p], "")) + umi[p + 1:]
                    lines.append((cell, read_umi, ab_umi))
            lines.sort()
            out.writelines("%s,%s,%s,%s\n" % (cell, umi, gene, ab_umi) for cell, umi, ab_umi in lines)


def run_build(binary, tables, folder, metadata, jobs):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)

    def one(table):
        place = os.path.join(folder, os.path.basename(table))
        os.makedirs(place)
        shutil.copy(metadata, os.path.join(place, "metadata.json"))
        with open(os.path.join(place, "log.txt"), "w") as log:
            subprocess.run([binary, "--valid-annot", os.path.abspath(table), "--run-metadata", "metadata.json"],
                           cwd=place, stdout=log, stderr=subprocess.STDOUT, check=True)

    def cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    start, start_cpu = time.monotonic(), cpu()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for result in [pool.submit(one, table) for table in tables]:
            result.result()
    return time.monotonic() - start, cpu() - start_cpu


def files_under(folder):
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            if name not in ("log.txt", "metadata.json"):
                found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


def same_content(a, b):
    if a.endswith(".gz"):
        with gzip.open(a, "rb") as x, gzip.open(b, "rb") as y:
            return x.read() == y.read()
    return filecmp.cmp(a, b, shallow=False)


def compare(old_runs, new_run):
    """Problems found between the new build's outputs and the old build's first run."""
    old_run = old_runs[0]
    problems, plots, plots_differ = [], 0, 0
    names = files_under(old_run)
    if names != files_under(new_run):
        problems.append("different files: only old %s, only new %s" % (
            sorted(names - files_under(new_run))[:5], sorted(files_under(new_run) - names)[:5]))
    for name in sorted(names & files_under(new_run)):
        a, b = os.path.join(old_run, name), os.path.join(new_run, name)
        if name.endswith(".png"):
            plots += 1
            if not filecmp.cmp(a, b, shallow=False):
                plots_differ += 1
                if all(filecmp.cmp(a, os.path.join(other, name), shallow=False) for other in old_runs[1:]):
                    problems.append("plot %s differs, while the old build draws it the same each time" % name)
        elif not same_content(a, b):
            problems.append("content of %s differs" % name)
    return problems, len(names), plots, plots_differ


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("work")
    parser.add_argument("--tables", nargs="*", default=[])
    parser.add_argument("--generate", type=int, default=0)
    parser.add_argument("--assay", default="WTA")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    tables = [os.path.abspath(t) for t in options.tables]
    if options.generate:
        path = os.path.join(work, "gen_Sorted_Valid_Reads.csv.0.gz")
        if not os.path.exists(path):
            generate(path, options.generate)
        tables.append(path)
    if not tables:
        sys.exit("no table: give --tables or --generate")
    metadata = os.path.join(work, "metadata.json")
    with open(metadata, "w") as out:
        out.write('{"Run_Base_Name": "R", "Assay": "%s"}' % options.assay)

    walls, cpus = {"old": [], "new": []}, {"old": [], "new": []}
    for round_number in range(options.rounds):
        for label, binary in (("old", options.old), ("new", options.new)):
            wall, cpu = run_build(os.path.abspath(binary), tables,
                                  os.path.join(work, "%s_%d" % (label, round_number)), metadata, options.jobs)
            walls[label].append(wall)
            cpus[label].append(cpu)
            print("round %d, %s: %.2f s, CPU %.2f s (load %s)" % (
                round_number + 1, label, wall, cpu, open("/proc/loadavg").read().split()[0]), flush=True)
    print("\n| build | wall min s | wall median s | CPU min s | CPU median s |\n|---|---|---|---|---|")
    for label in ("old", "new"):
        print("| %s | %.2f | %.2f | %.2f | %.2f |" % (label, min(walls[label]), statistics.median(walls[label]),
                                                     min(cpus[label]), statistics.median(cpus[label])))
    for name, values in (("wall", walls), ("CPU", cpus)):
        print("new / old %s: min %.2f, median %.2f" % (name, min(values["new"]) / min(values["old"]),
                                                      statistics.median(values["new"]) /
                                                      statistics.median(values["old"])))

    old_runs = [os.path.join(work, "old_%d" % r) for r in range(options.rounds)]
    problems, files, plots, plots_differ = compare(old_runs, os.path.join(work, "new_0"))
    print("compared %d outputs of %d tables (%d plots, %d of them with other bytes than the old build's first "
          "run)" % (files, len(tables), plots, plots_differ))
    for problem in problems:
        print("DIFFERS: " + problem)
    if problems:
        sys.exit(1)
    print("outputs identical in content")


if __name__ == "__main__":
    main()
