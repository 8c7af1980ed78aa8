#!/usr/bin/python3
"""Side-by-side timing of the RNA road (Readforge + STAR, Genemeter, umitally) against STAR's own
single-cell mode on the run written by make_run.py, with rounds interleaved.

Usage: road_bench.py BUILD_DIR RUN_DIR [--threads 8 4] [--rounds 3] [--baseline OTHER_BUILD_DIR]

A thread count below the machine's cores also pins every process to that many cores. Each case
is timed for its wall clock and for the peak proportional set size (PSS) of its whole process tree,
sampled every 50 ms. The table gives the minimum and median of the rounds, the ratios of the
targets, each step's share of the road, and the road as it would be with Genemeter at twice samtools.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import time


def tree_pids(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, []))
    return found


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(command, cwd, cores, log):
    """Runs a shell command; returns (wall seconds, peak tree PSS in GiB)."""
    if cores:
        command = "taskset -c %s %s" % (cores, command)
    with open(log, "w") as out:
        start = time.monotonic()
        process = subprocess.Popen(["bash", "-o", "pipefail", "-c", command], cwd=cwd, stdout=out,
                                   stderr=subprocess.STDOUT)
        peak = 0
        while process.poll() is None:
            peak = max(peak, sum(pss_kib(pid) for pid in tree_pids(process.pid)))
            time.sleep(0.05)
        wall = time.monotonic() - start
    if process.returncode != 0:
        sys.exit("failed (%d): %s\nsee %s" % (process.returncode, command, log))
    return wall, peak / 1048576.0


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def road_cases(build, run, threads, prefix=""):
    """Readforge, Genemeter and umitally of one build; case folders are named with the prefix."""
    binary = lambda name: os.path.join(build, "bin", name)
    index = os.path.join(run, "index")
    r1, r2 = os.path.join(run, "run_R1.fastq"), os.path.join(run, "run_R2.fastq")
    gtf = os.path.join(run, "genome", "genes.gtf")
    readforge = ("{rf} --r1-fastqs {r1} --r2-fastqs {r2} --library L --bead-versions V1 --index {index} "
                 "--run-name R --threads {t}").format(rf=binary("Readforge"), r1=r1, r2=r2, index=index,
                                                      t=max(threads, 8))
    genemeter = ("echo '{{\"Run_Base_Name\": \"R\", \"Output_Header\": []}}' > metadata.json && "
                 "PATH={bin}:$PATH {gm} --run-metadata metadata.json --r2-bam ../{p}readforge/R_L_Aligned.out.bam "
                 "--assay WTA --gtf {gtf} --transcript-length unused.json --threads {t} "
                 "--quality-metrics ../{p}readforge/ReadQualityMetrics.json").format(
        bin=os.path.join(build, "bin"), gm=binary("Genemeter"), gtf=gtf, t=threads, p=prefix)
    umitally = ("echo '{{\"Run_Base_Name\": \"R\", \"Assay\": \"WTA\"}}' > metadata.json && "
                "ls ../{p}genemeter/R_Sorted_Valid_Reads.csv.*.gz | xargs -P {t} -I{{}} {ut} --valid-annot {{}} "
                "--run-metadata metadata.json").format(t=threads, ut=binary("umitally"), p=prefix)
    return [(prefix + "readforge", readforge), (prefix + "genemeter", genemeter), (prefix + "umitally", umitally)]


def cases(build, run, threads, baseline):
    binary = lambda name: os.path.join(build, "bin", name)
    index = os.path.join(run, "index")
    r1, r2 = os.path.join(run, "run_R1.fastq"), os.path.join(run, "run_R2.fastq")
    gtf = os.path.join(run, "genome", "genes.gtf")
    lists = " ".join(os.path.join(run, "labels_%d.txt" % part) for part in (1, 2, 3))
    help_text = subprocess.run([binary("Readforge"), "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True).stdout
    star_options = " ".join(help_text.split(
        "replace all default mapping options:", 1)[1].split("\n", 1)[0].split())
    peer = ("STAR --runThreadN {t} --genomeDir {index} --readFilesIn {r2} {r1} --soloType CB_UMI_Complex "
            "--soloCBwhitelist {lists} --soloCBposition 0_0_0_8 0_21_0_29 0_43_0_51 --soloUMIposition 0_52_0_59 "
            "--soloCBmatchWLtype 1MM --soloFeatures Gene --outSAMtype BAM Unsorted --outFileNamePrefix ./"
            ).format(t=threads, index=index, r2=r2, r1=r1, lists=lists)
    star_alone = ("STAR --runThreadN {t} --genomeDir {index} --readFilesIn {r2} --outSAMtype SAM "
                  "--outSAMunmapped Within --outSJtype None {options} --outStd SAM --outFileNamePrefix ./ | "
                  "samtools view --threads 1 --output-fmt BAM -o alone.bam").format(
        t=threads, index=index, r2=r2, options=star_options)
    samtools = "samtools view -@{t} -b -o /dev/null ../readforge/R_L_Aligned.out.bam".format(t=threads)
    # Order matters: each road stage reads the previous one's outputs.
    road = road_cases(build, run, threads)
    base = road_cases(baseline, run, threads, "base_") if baseline else []
    return [("peer", peer)] + road + [("star_alone", star_alone), ("samtools", samtools)] + base


def load():
    return open("/proc/loadavg").read().split()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("run")
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 4])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline", help="another build whose road runs in the same rounds, for comparison")
    options = parser.parse_args()
    build, run = os.path.abspath(options.build), os.path.abspath(options.run)
    results = {}
    loads = {}
    for round_number in range(options.rounds):
        for threads in options.threads:
            cores = "0-%d" % (threads - 1) if threads < os.cpu_count() else ""
            baseline = os.path.abspath(options.baseline) if options.baseline else None
            for name, command in cases(build, run, threads, baseline):
                folder = fresh(os.path.join(run, "bench_%d" % threads, name))
                loads.setdefault((threads, name), []).append(load())
                wall, memory = measure(command, folder, cores, os.path.join(folder, "..", name + ".log"))
                results.setdefault((threads, name), []).append((wall, memory))
                print("round %d, %d threads, %s: %.1f s, %.2f GiB (load %s)" % (
                    round_number + 1, threads, name, wall, memory, loads[(threads, name)][-1]), flush=True)
    print_table(results, loads, options.threads, bool(options.baseline))


def print_table(results, loads, thread_counts, baseline):
    print("\n| threads | case | wall min s | wall median s | tree PSS max GiB | load at start |")
    print("|---|---|---|---|---|---|")
    for threads in thread_counts:
        names = ["peer", "readforge", "genemeter", "umitally", "star_alone", "samtools"]
        if baseline:
            names += ["base_readforge", "base_genemeter", "base_umitally"]
        for name in names:
            walls = [wall for wall, _ in results[(threads, name)]]
            memory = [m for _, m in results[(threads, name)]]
            print("| %d | %s | %.1f | %.1f | %.2f | %s |" % (threads, name, min(walls), statistics.median(walls),
                                                           max(memory), " ".join(loads[(threads, name)])))
    print("\n| threads | ratio | min | median | target |")
    print("|---|---|---|---|---|")
    for threads in thread_counts:
        def walls(name):
            return [wall for wall, _ in results[(threads, name)]]

        def road(prefix=""):
            return [sum(parts) for parts in zip(walls(prefix + "readforge"), walls(prefix + "genemeter"),
                                                walls(prefix + "umitally"))]

        road_memory = max(max(m for _, m in results[(threads, name)]) for name in ("readforge", "genemeter",
                                                                                     "umitally"))
        peer_memory = max(m for _, m in results[(threads, "peer")])
        # The road as it would be with Genemeter at its target of twice samtools, the other steps
        # as measured.
        projected = [rf + 2 * st + ut for rf, st, ut in zip(walls("readforge"), walls("samtools"),
                                                             walls("umitally"))]
        rows = [("road / peer wall", road(), walls("peer"), "<= 1.1"),
                ("Readforge / STAR alone wall", walls("readforge"), walls("star_alone"), "<= 1.15"),
                ("Genemeter / samtools wall", walls("genemeter"), walls("samtools"), "<= 2"),
                ("road with Genemeter at 2x samtools / peer wall", projected, walls("peer"), "")]
        if baseline:
            rows += [("road / baseline road wall", road(), road("base_"), ""),
                     ("Readforge / baseline Readforge wall", walls("readforge"), walls("base_readforge"), ""),
                     ("Genemeter / baseline Genemeter wall", walls("genemeter"), walls("base_genemeter"), ""),
                     ("umitally / baseline umitally wall", walls("umitally"), walls("base_umitally"), "")]
        for label, ours, theirs, target in rows:
            print("| %d | %s | %.2f | %.2f | %s |" % (threads, label, min(ours) / min(theirs),
                                                     statistics.median(ours) / statistics.median(theirs), target))
        print("| %d | road / peer tree memory (peak) | %.2f | | <= 0.6 |" % (threads, road_memory / peer_memory))
        for name in ("readforge", "genemeter", "umitally"):
            print("| %d | %s / road wall | %.2f | %.2f | |" % (
                threads, name, min(walls(name)) / min(road()), statistics.median(walls(name)) /
                statistics.median(road())))
        if baseline:
            base_memory = max(max(m for _, m in results[(threads, "base_" + name)]) for name in (
                "readforge", "genemeter", "umitally"))
            print("| %d | road / baseline road tree memory (peak) | %.2f | | |" % (threads, road_memory / base_memory))


if __name__ == "__main__":
    main()
