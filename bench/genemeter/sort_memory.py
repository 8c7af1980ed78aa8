#!/usr/bin/python3
"""Peak memory and wall time of the valid-read table sorts at the end of a Genemeter run.

"before": every table sorted with `sort -S 20G`, several at once (the earlier way);
"after": genemeter_sort_tables, the run's own code, where the sorts running at once share one
budget taken from the machine's memory (given with --memory, to stand for a smaller machine).
Both sort the same tables with the same concurrency and threads; the peak is the largest sum of
the resident memory of all processes of the measured command, sampled every 10 ms. The sorted
tables of both are compared.

Run: sort_memory.py --bin BUILD/bin [--tables 8] [--mb 128] [--threads 16] [--memory 4G] [--rounds 2]
"""

import argparse
import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "road"))
from road_bench import tree_pids  # noqa: E402  (the one process-tree walker of the benchmarks)

KEYS = ["--key", "3,3", "--key", "1,1", "--key", "2,2", "--key", "4,4"]


def size_bytes(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(float(text[:-1]) * units[text[-1]]) if text[-1] in units else int(text)


def write_table(path, megabytes, seed):
    """Valid-read lines: cell index, UMI, gene, tag UMI."""
    rng = random.Random(seed)
    genes = ["GENE%d" % i for i in range(20000)]
    bases = "ACGT"
    umis = ["".join(rng.choice(bases) for _ in range(8)) for _ in range(4096)]
    with open(path, "w") as out:
        written = 0
        while written < megabytes << 20:
            lines = []
            for _ in range(10000):
                lines.append("%d,%s,%s,\n" % (rng.randrange(1, 400000), rng.choice(umis), rng.choice(genes)))
            block = "".join(lines)
            out.write(block)
            written += len(block)


def tree_rss(root):
    """Sum of VmRSS (bytes) of `root` and all its descendants."""
    total = 0
    for pid in tree_pids(root):
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def measure(command, cwd):
    """Wall seconds and peak tree memory of the command."""
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak = 0
    while process.poll() is None:
        peak = max(peak, tree_rss(process.pid))
        time.sleep(0.01)
    output = process.stdout.read()
    if process.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(command), output))
    return time.monotonic() - start, peak, output


def old_sorts(tables, concurrent, threads):
    """The earlier way: each table sorted with -S 20G, `concurrent` at once."""
    queue = sorted(tables, key=os.path.getsize, reverse=True)
    lock = threading.Lock()
    failures = []

    def work():
        while True:
            with lock:
                if not queue:
                    return
                table = queue.pop(0)
            sort = ["sort"] + KEYS + ["-t", ",", "-S", "20G", "--parallel", str(threads), "-o", table + ".sorting",
                                      "--", table]
            if subprocess.call(sort, env=dict(os.environ, LC_ALL="C")) != 0:
                failures.append(table)
                return
            os.rename(table + ".sorting", table)
            if subprocess.call(["pigz", "--force", "--processes", str(threads), "--", table]) != 0:
                failures.append(table)

    workers = [threading.Thread(target=work) for _ in range(concurrent)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of genemeter_sort_tables")
    parser.add_argument("--tables", type=int, default=8)
    parser.add_argument("--mb", type=int, default=128, help="size of each table in MiB")
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--memory", default="4G", help="the machine memory the run's plan is given")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--old-sorts", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.old_sorts:  # the "before" command, run as a child so that its processes can be measured
        concurrent, threads = (int(x) for x in args.old_sorts[:2])
        return old_sorts(args.old_sorts[2:], concurrent, threads)

    sorter = os.path.join(args.bin, "genemeter_sort_tables")
    with tempfile.TemporaryDirectory(prefix="sort_memory.") as work:
        source = os.path.join(work, "source.csv")
        write_table(source, args.mb, 1)
        names = ["t.csv.%d" % i for i in range(args.tables)]
        results = {"before": [], "after": []}
        plan = None  # "plan: C at a time, T threads each, ..." as the run's code prints it
        for round_number in range(args.rounds):
            for mode in ("after", "before"):  # interleaved rounds; "after" first gives the plan
                folder = os.path.join(work, mode)
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                for name in names:
                    shutil.copy(source, os.path.join(folder, name))
                if mode == "after":
                    command = [sorter, str(args.threads), str(size_bytes(args.memory))] + names
                else:
                    # the concurrency and threads of the run's plan, with the 20G buffer of before
                    fields = plan.split()
                    command = [sys.executable, os.path.abspath(__file__), "--bin", args.bin, "--old-sorts",
                               fields[1], fields[5]] + names
                seconds, peak, output = measure(command, folder)
                if mode == "after":
                    plan = output.strip().splitlines()[0]
                results[mode].append((seconds, peak))
                print("round %d %-6s %6.2f s  peak %7.1f MiB  %s" % (round_number + 1, mode, seconds, peak / 2**20,
                                                                   output.strip().splitlines()[0] if output.strip()
                                                                   else ""))
        with gzip.open(os.path.join(work, "before", names[0] + ".gz"), "rb") as a, \
                gzip.open(os.path.join(work, "after", names[0] + ".gz"), "rb") as b:
            same = a.read() == b.read()
        print("sorted tables identical: %s" % same)
        for mode, rows in results.items():
            print("%-6s best %.2f s, peak %.1f MiB (max over rounds)" % (
                mode, min(r[0] for r in rows), max(r[1] for r in rows) / 2**20))
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
