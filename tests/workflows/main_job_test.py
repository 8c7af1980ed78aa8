"""The main job as a user runs it: scripts/run on the built-in simulated run, on user data, and
its failures. Runs on the programs of this build (BEADFLOW_BIN), so nothing is installed or built."""

import csv
import glob
import gzip
import json
import os
import re
import shutil
import signal
import socket
import stat
import statistics
import subprocess
import tempfile
import time
import unittest

ROOT = os.environ["PROJECT_SOURCE_DIR"]
BIN = os.environ["PROJECT_BIN_DIR"]
RUN = os.path.join(ROOT, "scripts", "run")


def genome_segments(star_index):
    """The System V shared-memory segments of a STAR genome loaded from `star_index`: STAR keys
    its two segments by the low 16 bits of the index folder's inode and the next number (other
    tests may load other genomes meanwhile)."""
    inode = os.stat(star_index).st_ino & 0xFFFF
    lines = subprocess.run(["ipcs", "-m"], capture_output=True, text=True, check=True).stdout.splitlines()
    keys = [line.split()[0] for line in lines if line.startswith("0x")]
    return [key for key in keys if int(key, 16) & 0xFFFF in (inode, (inode + 1) & 0xFFFF)]


def run_main_job(args, env_overrides=None, bin_dir=BIN, cwd=None):
    env = dict(os.environ, BEADFLOW_BIN=bin_dir)
    env.update(env_overrides or {})
    return subprocess.run([RUN] + args, capture_output=True, text=True, env=env, timeout=1500, cwd=cwd)


def fake_bin(scratch, replace):
    """A folder of links to this build's programs where the programs named in `replace` are
    replaced by scripts with the given text."""
    folder = os.path.join(scratch, "bin")
    os.makedirs(folder)
    for name in os.listdir(BIN):
        os.symlink(os.path.join(BIN, name), os.path.join(folder, name))
    for name, text in replace.items():
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            os.remove(path)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, 0o755)
    return folder


# A stand-in for the engine, for tests where the run's own ends matter and not the workflow: it
# writes a summary into its output folder and an outputs record naming it.
STAND_IN_ENGINE = ("#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --outdir ] && out=$2; shift; done\n"
                   "mkdir -p \"$out\" && echo 'Cells: 1' >\"$out/run_summary.txt\" &&\n"
                   "printf '{\"summary\": {\"class\": \"File\", \"path\": \"%s/run_summary.txt\"}}\\n' \"$out\"\n")


def holding_mv(target, marks, release, before=False):
    """The text of a stand-in mv that holds the rename to `target`: it leaves its mark (a file named
    by its pid) in `marks` after the rename (or before it), then waits until `release` exists."""
    real = shutil.which("mv")
    hold = "touch %s/$$\nwhile [ ! -e %s ]; do sleep 0.1; done\n" % (marks, release)
    return ("#!/bin/sh\nfor last; do :; done\n[ \"$last\" = %s ] || exec %s \"$@\"\n%s%s \"$@\" || exit\n%s"
            % (target, real, hold if before else "", real, "" if before else hold))


def cell_totals(results):
    """Per cell label: valid reads, corrected molecules and genes from umitally's per-cell summaries."""
    cells = {}
    for path in glob.glob(os.path.join(results, "*_CellBiopSummary.csv.*.gz")):
        with gzip.open(path, "rt") as rows:
            for row in rows:
                fields = row.rstrip("\n").split(",")
                reads, molecules = int(fields[2]), int(fields[6])
                totals = cells.setdefault(fields[0], [0, 0, 0])
                totals[0] += reads
                totals[1] += molecules
                totals[2] += 1 if molecules > 0 else 0
    return cells


def read_truth(folder):
    with open(os.path.join(folder, "truth", "cells.tsv")) as table:
        return list(csv.DictReader(table, delimiter="\t"))


class ScratchTest(unittest.TestCase):
    """A test with a scratch folder of its own, removed at its end."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="mainjob")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


class MainJob(ScratchTest):
    def assert_nothing_left(self, out, star_index):
        self.assertEqual(genome_segments(star_index), [], "a STAR genome stayed loaded")
        self.assertFalse(os.path.exists(os.path.join(out, ".scratch")), "the engine's scratch folder stayed")
        for folder, _, files in os.walk(out):
            for name in files:
                path = os.path.join(folder, name)
                self.assertFalse(os.path.exists(path) and not os.path.isfile(path) and not os.path.islink(path),
                                 "a pipe or special file stayed: " + path)
        stray = subprocess.run(["pgrep", "-f", out], capture_output=True, text=True).stdout.split()
        self.assertEqual(stray, [], "processes of the run are still running")

    def test_built_in_run_matches_the_simulation(self):
        out = os.path.join(self.scratch, "out")
        run = run_main_job(["--out", out, "--threads", "2"])
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertIn("Cell labels with >= 10 molecules", run.stdout)
        self.assertIn("Truth of the simulation", run.stdout)
        # One line per step as it starts and ends; the engine's own log stays in cwltool.log.
        for step in ["check_reference", "label_and_align", "assign_genes", "count_molecules", "summarize"]:
            self.assertRegex(run.stdout, r"\n +" + step + r" +started\n")
            self.assertRegex(run.stdout, r"\n +" + step + r" +done \(\d+:\d\d\)\n")
        self.assertNotIn("INFO", run.stdout + run.stderr)
        self.assertNotIn("checker warning", run.stdout + run.stderr)
        with open(os.path.join(out, "cwltool.log")) as log:
            self.assertIn("[step label_and_align] start", log.read())
        self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock", "cwltool.log", "input", "job.json",
                                                   "outputs.json", "results"])
        with open(os.path.join(out, "outputs.json")) as text:
            self.assertTrue(os.path.isfile(json.load(text)["summary"]["path"]), "outputs.json names the results")
        # A second run into the finished run's folder is refused and leaves it as it was.
        again = run_main_job(["--out", out, "--threads", "2"])
        self.assertEqual(again.returncode, 1)
        self.assertIn("exists and is not empty", again.stderr)
        self.assertTrue(os.path.isfile(os.path.join(out, "results", "run_summary.json")))
        self.assertTrue(os.path.isfile(os.path.join(out, ".scripts-run.lock")))
        results = os.path.join(out, "results")
        with open(os.path.join(results, "run_summary.json")) as text:
            summary = json.load(text)
        # --help tells the built-in run's genes as its GTF holds them.
        usage = run_main_job(["--help"]).stdout
        with open(os.path.join(out, "input", "reference", "genes.gtf")) as text:
            genes = set(re.findall(r'gene_id "([^"]+)"', text.read()))
        self.assertIn(", %d genes:" % len(genes), usage)

        # The summary holds what umitally's files hold.
        cells = {cell: totals for cell, totals in cell_totals(results).items() if totals[1] >= 10}
        self.assertEqual(summary["cells"], len(cells))
        self.assertEqual(summary["molecules_in_cells"], sum(t[1] for t in cells.values()))
        self.assertEqual(summary["reads_in_cells"], sum(t[0] for t in cells.values()))
        self.assertAlmostEqual(summary["median_molecules_per_cell"],
                               statistics.median(t[1] for t in cells.values()), places=2)
        self.assertAlmostEqual(summary["median_genes_per_cell"],
                               statistics.median(t[2] for t in cells.values()), places=2)
        for name in summary["outputs"]:
            self.assertTrue(os.path.isfile(os.path.join(results, name)), name)

        # ... and what the simulation planted.
        truth = read_truth(os.path.join(out, "input"))
        true_cells = {row["cell_index"] for row in truth}
        found = set(cells)
        self.assertGreaterEqual(len(found & true_cells) / len(found), 0.95, "precision")
        self.assertGreaterEqual(len(found & true_cells) / len(true_cells), 0.95, "recall")
        true_molecules = sum(int(row["molecules"]) for row in truth)
        self.assertLess(abs(summary["molecules_in_cells"] - true_molecules) / true_molecules, 0.01)
        true_mean_reads = sum(int(row["called_reads"]) for row in truth) / len(truth)
        self.assertLess(abs(summary["mean_reads_per_cell"] - true_mean_reads) / true_mean_reads, 0.01)
        first_index = os.path.join(results, "Halvard_Corvane_Reference_Files", "star_index")
        self.assert_nothing_left(out, first_index)

        # The same workflow on user data, with an index built from a genome and a GTF, and then
        # with the first run's reference folder (no index build).
        user = os.path.join(self.scratch, "user")
        subprocess.run([os.path.join(BIN, "simulate-run"), "--out", user, "--seed", "99", "--edition", "Nova",
                        "--libraries", "2", "--lanes", "2", "--cells", "60", "--read-pairs", "6000",
                        "--contigs", "50000", "--genes", "8", "--reads-per-molecule", "2"],
                       check=True, capture_output=True)
        reads = ",".join(sorted(glob.glob(os.path.join(user, "fastq", "*.fastq.gz"))))
        other = os.path.join(self.scratch, "other")
        subprocess.run([os.path.join(BIN, "simulate-run"), "--out", other, "--seed", "7", "--cells", "10",
                        "--read-pairs", "500", "--contigs", "40000", "--genes", "8", "--mito", "0"],
                       check=True, capture_output=True)
        user_out = os.path.join(self.scratch, "out-wrong")
        run = run_main_job(["--out", user_out, "--threads", "2", "--reads", reads,
                            "--genome", os.path.join(other, "reference", "genome.fa"),
                            "--gtf", os.path.join(other, "reference", "genes.gtf")])
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertRegex(run.stdout.splitlines()[-1],
                         r"^WARNING: only \d+\.\d+ % of the read pairs were assigned to genes .*genome or the GTF")
        with open(os.path.join(user_out, "results", "run_summary.json")) as text:
            self.assertEqual(len(json.load(text)["warnings"]), 1)
        for label, reference_args in [
                ("genome", ["--genome", os.path.join(user, "reference", "genome.fa"),
                            "--gtf", os.path.join(user, "reference", "genes.gtf")]),
                ("reference", ["--reference", os.path.join(self.scratch, "out-genome", "results",
                                                           "Halvard_Corvane_Reference_Files")])]:
            user_out = os.path.join(self.scratch, "out-" + label)
            run = run_main_job(["--out", user_out, "--threads", "2", "--reads", reads, "--run-name", "user"]
                               + reference_args)
            self.assertEqual(run.returncode, 0, label + ": " + run.stderr[-4000:])
            with open(os.path.join(user_out, "results", "run_summary.json")) as text:
                user_summary = json.load(text)
            self.assertEqual(user_summary["warnings"], [], label)
            true_cells = {row["cell_index"] for row in read_truth(user)}
            found = set(cell for cell, totals in cell_totals(os.path.join(user_out, "results")).items()
                        if totals[1] >= 10)
            self.assertEqual(user_summary["cells"], len(found))
            self.assertGreaterEqual(len(found & true_cells) / len(true_cells), 0.95, label)
            built = os.path.join(user_out, "results", "Halvard_Corvane_Reference_Files")
            self.assertEqual(os.path.exists(built), label == "genome", "an index is built only from a genome")
            self.assert_nothing_left(user_out, os.path.join(self.scratch, "out-genome", "results",
                                                            "Halvard_Corvane_Reference_Files", "star_index"))

    def test_failures(self):
        genome = os.path.join(self.scratch, "genome.fa")
        gtf = os.path.join(self.scratch, "genes.gtf")
        for path in (genome, gtf):
            with open(path, "w") as out:
                out.write(">chr1\nACGT\n" if path == genome else "")
        no_star = os.path.join(self.scratch, "no-star")
        os.makedirs(no_star)
        for name in os.listdir("/usr/bin"):
            if not name.startswith("STAR"):
                os.symlink(os.path.join("/usr/bin", name), os.path.join(no_star, name))
        good_gtf = os.path.join(self.scratch, "good.gtf")
        with open(good_gtf, "w") as out:
            out.write('chr1\tsim\texon\t1\t4\t.\t+\t.\tgene_id "G1"; transcript_id "T1"; gene_name "G1";\n')
        lone_r1 = os.path.join(self.scratch, "Lib1_S1_L001_R1_001.fastq.gz")
        with gzip.open(lone_r1, "wt") as out:
            out.write("@r1\nACGT\n+\nIIII\n")
        not_empty = os.path.join(self.scratch, "used")
        os.makedirs(not_empty)
        open(os.path.join(not_empty, "x"), "w").close()
        # One lane name in two folders.
        twins = []
        for folder in ("a", "b"):
            os.makedirs(os.path.join(self.scratch, folder))
            twins.append(os.path.join(self.scratch, folder, "Lib1_S1_L001_R1_001.fastq.gz"))
            shutil.copy(lone_r1, twins[-1])
        hashed_reference = os.path.join(self.scratch, "100%", "Halvard_Corvane_Reference_Files")
        os.makedirs(os.path.join(hashed_reference, "star_index"))
        broken_reference = os.path.join(self.scratch, "line\nbreak", "Halvard_Corvane_Reference_Files")
        os.makedirs(os.path.join(broken_reference, "star_index"))
        shutil.copy(good_gtf, broken_reference)
        dangling = os.path.join(self.scratch, "dangling")
        os.symlink(os.path.join(self.scratch, "missing", "out"), dangling)
        without_umitally = os.path.join(self.scratch, "without-umitally")
        os.makedirs(without_umitally)
        for name in os.listdir(BIN):
            if name != "umitally":
                os.symlink(os.path.join(BIN, name), os.path.join(without_umitally, name))

        cases = [
            ("STAR missing", [], {"PATH": no_star}, 1, "missing tool: STAR (Debian package rna-star); run scripts/install-deps"),
            ("missing FASTQ", ["--reads", "/nonexistent/R1.fastq.gz", "--genome", genome, "--gtf", gtf], {}, 1,
             "input file not found: /nonexistent/R1.fastq.gz"),
            ("genome and reference", ["--reads", genome, "--genome", genome, "--gtf", gtf, "--reference", self.scratch],
             {}, 2, "--reference cannot be combined with --genome or --gtf"),
            ("bad run name", ["--run-name", "../x"], {}, 2, "run name '../x' is not usable"),
            ("empty run name", ["--run-name", ""], {}, 2, "run name '' is not usable"),
            ("empty list of lanes", ["--reads", "", "--genome", genome, "--gtf", gtf], {}, 2,
             "--reads needs at least one file name"),
            # Every empty element of the list is refused, the last one too.
            ("empty lane at the end", ["--reads", lone_r1 + ",", "--genome", genome, "--gtf", gtf], {}, 2,
             "--reads holds an empty file name"),
            ("empty lane in a second --reads", ["--reads", lone_r1, "--reads", lone_r1 + ",", "--genome", genome,
                                                "--gtf", gtf], {}, 2, "--reads holds an empty file name"),
            ("empty lane inside", ["--reads", lone_r1 + ",," + lone_r1, "--genome", genome, "--gtf", gtf], {}, 2,
             "--reads holds an empty file name"),
            ("run name with a space", ["--run-name", "my run"], {}, 2, "run name 'my run' is not usable"),
            ("run name with a backtick", ["--run-name", "a`id`"], {}, 2, "run name 'a`id`' is not usable"),
            ("run name with a command", ["--run-name", "a$(id)"], {}, 2, "run name 'a$(id)' is not usable"),
            ("run name with a comma", ["--run-name", "a,b"], {}, 2, "run name 'a,b' is not usable"),
            ("run name starting with a dot", ["--run-name", ".x"], {}, 2, "run name '.x' is not usable"),
            ("run name of 101 characters", ["--run-name", "r" * 101], {}, 2, "run name '%s' is not usable" % ("r" * 101)),
            # One of 100 characters passes, up to the lanes' check.
            ("run name of 100 characters", ["--run-name", "_" + "r" * 99, "--reads", "/nonexistent/R1.fastq.gz",
                                            "--genome", genome, "--gtf", gtf], {}, 1, "input file not found"),
            ("output folder is a file", [], {}, 1, "is not a folder; name a folder to create, or an empty one"),
            ("reference without star_index", ["--reads", genome, "--reference", self.scratch], {}, 1,
             "--reference must name a folder Halvard_Corvane_Reference_Files holding star_index"),
            ("GTF that is not one", ["--reads", genome, "--genome", genome, "--gtf", genome], {}, 1,
             "the GTF " + genome + " is not a GTF: line 1 has 1 tab-separated fields, not 9"),
            ("genome that is not FASTA", ["--reads", genome, "--genome", good_gtf, "--gtf", good_gtf], {}, 1,
             "the genome " + good_gtf + " is not a FASTA file"),
            ("lanes that do not pair", ["--reads", lone_r1, "--genome", genome, "--gtf", good_gtf], {}, 1,
             "the FASTQ lanes were refused"),
            ("one lane name in two folders", ["--reads", ",".join(twins), "--genome", genome, "--gtf", good_gtf], {},
             1, "the lanes %s and %s would both be named Lib1_S1_L001_R1_001.fastq.gz" % tuple(twins)),
            # A line break in the list would leave the lanes after it out of the run.
            ("line break in the lanes", ["--reads", lone_r1 + "\n" + ",".join(twins), "--genome", genome, "--gtf",
                                         good_gtf], {}, 2, "--reads holds a line break; name the files without one"),
            ("line break in the genome", ["--reads", lone_r1, "--genome", genome + "\n", "--gtf", good_gtf], {}, 2,
             "--genome holds a line break"),
            ("line break in the reference", ["--reads", lone_r1, "--reference", broken_reference], {}, 2,
             "--reference holds a line break; name the folder without one"),
            ("output folder is a path with a line break", [], {}, 2,
             "--out holds a line break; name the folder without one"),
            ("too many threads", ["--threads", "99999999999999999999"], {}, 2,
             "--threads needs a whole number from 1 to 1024, not '99999999999999999999'"),
            ("threads just over", ["--threads", "1025"], {}, 2, "--threads needs a whole number from 1 to 1024"),
            ("too many molecules", ["--min-cell-molecules", "2147483648"], {}, 2,
             "--min-cell-molecules needs a whole number from 1 to 2147483647, not '2147483648'"),
            # The engine reads paths as URIs: a '#', '?' or '%' in them would be taken for a fragment, a query
            # or an escape once the work has started.
            ("output folder is a path with a '#'", [], {}, 1,
             "holds a '#', '?' or '%', which the engine cannot take; give another --out"),
            ("reference in a folder named with a percent sign", ["--reads", genome, "--reference", hashed_reference],
             {}, 1,
             "--reference %s: its path %s holds a '#', '?' or '%%'" % (hashed_reference, hashed_reference)),
            ("output folder is a dangling link", [], {}, 1,
             "--out %s: %s is a link to a missing path (%s/missing/out)" % (dangling, dangling, self.scratch)),
            ("programs folder without umitally", [], {"BEADFLOW_BIN": without_umitally}, 1,
             "BEADFLOW_BIN=%s lacks the programs umitally: BEADFLOW_BIN must hold every program the workflow "
             "starts; put them there, or unset BEADFLOW_BIN" % without_umitally),
        ]
        for label, args, env, status, message in cases:
            out = os.path.join(self.scratch, "new", "out-" + label.replace(" ", "-"))
            if label == "output folder is a file":
                out = genome
            if label == "output folder is a dangling link":
                out = dangling
            if label == "output folder is a path with a line break":
                out = os.path.join(self.scratch, "new", "o\nx")
            run = run_main_job(args + ["--out", out], env)
            self.assertEqual(run.returncode, status, label + ": " + run.stderr)
            self.assertIn(message, run.stderr, label)
            self.assertFalse(os.path.exists(os.path.join(self.scratch, "new")), label + ": the output folder stayed")
            # An empty folder given as --out is left as it was.
            if not label.startswith("output folder is a"):
                empty = os.path.join(self.scratch, "empty")
                os.makedirs(empty)
                run = run_main_job(args + ["--out", empty], env)
                self.assertEqual(run.returncode, status, label + ": " + run.stderr)
                self.assertEqual(os.listdir(empty), [], label)
                os.rmdir(empty)
        # A link to a folder that is not empty is that folder.
        link = os.path.join(self.scratch, "link-to-used")
        os.symlink(not_empty, link)
        for given in (not_empty, link):
            run = run_main_job(["--out", given])
            self.assertEqual(run.returncode, 1, given)
            self.assertIn("is not empty", run.stderr)
            self.assertEqual(os.listdir(not_empty), ["x"])
        # So is one named with a leading '-', given relative to the working folder: nothing is added to it.
        dashed = os.path.join(self.scratch, "-used")
        shutil.copytree(not_empty, dashed)
        run = run_main_job(["--out", "-used"], cwd=self.scratch)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("the output folder -used exists and is not empty", run.stderr)
        self.assertEqual(os.listdir(dashed), ["x"])

        # A step that fails ends the workflow with a non-zero status and no summary; a Readforge
        # that fails after loading the genome leaves it loaded nowhere.
        reads, reference = small_reference(self.scratch)
        star_index = os.path.join(reference, "star_index")
        fail = "#!/bin/sh\necho '{} failed on purpose' >&2\nexit 1\n"
        for program, step, shown in [("umitally", "count_molecules", "umitally failed on purpose"),
                                     ("samtools", "label_and_align", "CRITICAL - forgedriver failed")]:
            failing = fake_bin(os.path.join(self.scratch, program), {program: fail.format(program)})
            # A space in the folder's name changes neither the report nor the advice's meaning.
            out = os.path.join(self.scratch, "out failing " + program)
            run = run_main_job(["--out", out, "--threads", "2", "--reads", reads, "--reference", reference],
                               bin_dir=failing)
            self.assertNotEqual(run.returncode, 0, program)
            # The terminal ends with the failing step, its status, its own last error lines and how to
            # start again; the results are not published.
            lines = run.stderr.splitlines()
            self.assertRegex(run.stderr, r"scripts/run: step " + step + r"(_\d+)? failed \(exit status \d+\)", program)
            self.assertIn(shown, "\n".join(lines[-16:]), program)
            with open(glob.glob(os.path.join(out, "logs", step + "*.stderr.txt"))[0]) as kept:
                self.assertIn(program + " failed on purpose", kept.read(), program)
            self.assertIn("to start again, remove the output folder (rm -rf -- " + out.replace(" ", "\\ ") + ")",
                          lines[-1], program)
            self.assertFalse(os.path.exists(os.path.join(out, "results")), program)
            self.assertFalse(os.path.exists(os.path.join(out, ".results.partial")), program)
            self.assertEqual(glob.glob(os.path.join(out, "*outputs.json*")), [], program)
            self.assertEqual(glob.glob(os.path.join(out, "**", "run_summary.*"), recursive=True), [], program)
            self.assertNotIn("Summary of run", run.stdout, program)
            self.assert_nothing_left(out, star_index)

        # An engine that fails before any step starts ends the run with its own last error.
        engine = fake_bin(os.path.join(self.scratch, "engine"), {"cwltool": (
            "#!/bin/sh\necho 'INFO Resolved the workflow' >&2\n"
            "echo 'ERROR Workflow error, try again with --debug for more information:' >&2\n"
            "echo 'Invalid job input record: threads out of range' >&2\nexit 1\n")})
        out = os.path.join(self.scratch, "out-engine")
        run = run_main_job(["--out", out, "--threads", "2", "--reads", reads, "--reference", reference],
                           bin_dir=engine)
        self.assertEqual(run.returncode, 1, run.stderr)
        lines = run.stderr.splitlines()
        self.assertEqual(lines[-5:-2], [
            "scripts/run: the engine failed before any step did; its last error:",
            "    ERROR Workflow error, try again with --debug for more information:",
            "    Invalid job input record: threads out of range"])
        self.assertEqual(glob.glob(os.path.join(out, "*outputs.json*")), [])

        # A stop signal that comes as the engine is being started (here as the scratch folder is made)
        # stops the workflow, which does not run on to its end.
        starting = fake_bin(os.path.join(self.scratch, "starting"), {
            "mkdir": "#!/bin/sh\ncase \"$*\" in *.scratch*) kill -TERM $PPID ;; esac\nexec /bin/mkdir \"$@\"\n",
            "cwltool": "#!/bin/sh\nexec sleep 600\n"})
        out = os.path.join(self.scratch, "out-starting")
        run = subprocess.run([RUN, "--out", out, "--threads", "2", "--reads", reads, "--reference", reference],
                             capture_output=True, text=True, env=dict(os.environ, BEADFLOW_BIN=starting), timeout=120)
        self.assertEqual(run.returncode, 143, run.stderr)
        self.assertIn("the workflow was stopped by SIGTERM", run.stderr)
        self.assertEqual(processes_in(out), [])

        # Killed once its results are published (here as it reports them), the run is over: a next run
        # into the folder is refused for its content, not told that the workflow was killed.
        finished = fake_bin(os.path.join(self.scratch, "finished"), {
            "cwltool": STAND_IN_ENGINE,
            "grep": "#!/bin/sh\ncase \"$*\" in *run_summary.txt*) kill -KILL $PPID; exit 1 ;; esac\n"
                    "exec /bin/grep \"$@\"\n"})
        out = os.path.join(self.scratch, "out-finished")
        run = run_main_job(["--out", out, "--threads", "2", "--reads", reads, "--reference", reference],
                           bin_dir=finished)
        self.assertEqual(run.returncode, -signal.SIGKILL, run.stderr)
        self.assertTrue(os.path.isfile(os.path.join(out, "results", "run_summary.txt")))
        again = run_main_job(["--out", out, "--reads", reads, "--reference", reference], bin_dir=finished)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn("the output folder %s exists and is not empty" % out, again.stderr)

        # A guard that died (killed here during the lane check) leaves the run without it, not unable to
        # start its next command.
        marks = os.path.join(self.scratch, "marks")
        os.makedirs(marks)
        release = os.path.join(self.scratch, "release")
        unguarded = fake_bin(os.path.join(self.scratch, "unguarded"), {
            "lanecheck": "#!/bin/sh\ntouch %s/$$\nwhile [ ! -e %s ]; do sleep 0.1; done\nexec %s \"$@\"\n"
                         % (marks, release, os.path.join(BIN, "lanecheck")),
            "cwltool": STAND_IN_ENGINE})
        out = os.path.join(self.scratch, "out-unguarded")
        lone = subprocess.Popen([RUN, "--out", out, "--threads", "2", "--reads", reads, "--reference", reference],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, BEADFLOW_BIN=unguarded))
        try:
            wait_until_marked(lone, marks, "the lane check")
            for process in processes_in(out):
                if "engine-group guard" in process:
                    os.kill(int(process.split()[0]), signal.SIGKILL)
            open(release, "w").close()
            _, stderr = lone.communicate(timeout=120)
        finally:
            if lone.poll() is None:
                lone.kill()
                lone.wait()
        self.assertEqual(lone.returncode, 0, stderr)
        self.assertTrue(os.path.isfile(os.path.join(out, "results", "run_summary.txt")))

    def test_out_is_a_path_from_the_working_folder(self):
        """--out names a folder relative to the working folder and nothing else: '-' is a folder of
        that name, not the previous working folder, and an exported CDPATH whose entry holds a folder
        of the same name is not consulted, nor for the script's own folder when it is started as
        scripts/run (the entry holds a folder scripts too). The run writes its job there, or, refused after it made the folder, removes it;
        the previous working folder and the CDPATH entry stay untouched."""
        reads, reference = small_reference(self.scratch)
        working, previous, entry = (os.path.join(self.scratch, name) for name in ("working", "previous", "entry"))
        os.makedirs(working)
        for name in ("scripts", "workflows"):
            os.symlink(os.path.join(ROOT, name), os.path.join(working, name))
        for folder in (os.path.join(previous, "kept"), os.path.join(entry, "res"), os.path.join(entry, "scripts")):
            os.makedirs(folder)

        def tree(folder):
            return sorted(os.path.relpath(os.path.join(at, name), folder)
                          for at, folders, files in os.walk(folder) for name in folders + files)

        untouched = {folder: tree(folder) for folder in (previous, entry)}
        missing = os.path.join(self.scratch, "missing_R1.fastq.gz")
        forms = [("-", {"OLDPWD": previous}, RUN), ("res", {"CDPATH": entry}, RUN),
                 ("res", {"CDPATH": entry}, "scripts/run")]
        for out, env, script in forms:
            for lanes, status in ((reads, 0), (missing, 1)):
                with self.subTest(out=out, script=script, refused=bool(status)):
                    run = subprocess.run([script, "--out", out, "--reads", lanes, "--reference", reference,
                                          "--write-job-only"], capture_output=True, text=True, cwd=working,
                                         env=dict(os.environ, BEADFLOW_BIN=BIN, **env), timeout=600)
                    self.assertEqual(run.returncode, status, run.stderr)
                    made = os.path.join(working, out)
                    if status:
                        self.assertEqual(run.stderr, "scripts/run: input file not found: %s\n" % missing)
                        self.assertFalse(os.path.exists(made), "the output folder stayed")
                    else:
                        self.assertEqual(sorted(os.listdir(made)), [".scripts-run.lock", "input", "job.json"])
                        self.assertIn("== Wrote %s/job.json" % os.path.realpath(made), run.stdout)
                        shutil.rmtree(made)
                    self.assertEqual({folder: tree(folder) for folder in untouched}, untouched)

    def test_a_refusal_as_the_lock_is_made_removes_the_folders_made(self):
        """The run makes its output folder and the folder above it, and then cannot create its lock
        file (a file system without a free inode left): it removes both folders."""
        disk = os.path.join(self.scratch, "disk")
        os.makedirs(disk)
        # Three inodes: the file system's root and the two folders.
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=3", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("a tmpfs cannot be mounted here (not root)")
        self.addCleanup(subprocess.run, ["umount", disk], check=True)
        genome, gtf, lane = tiny_inputs(self.scratch)
        out = os.path.join(disk, "new", "out")
        run = run_main_job(["--out", out, "--reads", lane, "--genome", genome, "--gtf", gtf])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("scripts/run: cannot create the lock file %s/.scripts-run.lock" % out, run.stderr)
        self.assertEqual(os.listdir(disk), [])

    def test_repeated_options(self):
        """The lanes of every --reads are run, each lane once; an option of one value given again with
        another value is refused before anything is made, and given again with the same value is taken."""
        data = os.path.join(self.scratch, "data")
        subprocess.run([os.path.join(BIN, "simulate-run"), "--out", data, "--seed", "3", "--libraries", "2",
                        "--lanes", "1", "--cells", "5", "--read-pairs", "300", "--contigs", "20000", "--genes", "4",
                        "--mito", "0"], check=True, capture_output=True)
        lanes = sorted(glob.glob(os.path.join(data, "fastq", "*.fastq.gz")))
        libraries = sorted({os.path.basename(lane).split("_")[0] for lane in lanes})
        self.assertEqual(len(libraries), 2, lanes)
        per_library = [",".join(lane for lane in lanes if os.path.basename(lane).startswith(library + "_"))
                       for library in libraries]
        reference = os.path.join(self.scratch, "ref", "Halvard_Corvane_Reference_Files")
        os.makedirs(os.path.join(reference, "star_index"))
        shutil.copy(os.path.join(data, "reference", "genes.gtf"), reference)
        out = os.path.join(self.scratch, "out")
        run = run_main_job(["--out", out, "--reads", per_library[0], "--reads", per_library[1], "--reference",
                            reference, "--reference", reference, "--run-name", "twice", "--run-name", "twice",
                            "--out", out, "--assay", "WTA", "--assay", "WTA", "--write-job-only"])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(out, "job.json")) as text:
            job = json.load(text)
        self.assertEqual(sorted(os.path.realpath(read["path"]) for read in job["reads"]),
                         [os.path.realpath(lane) for lane in lanes])
        self.assertEqual(job["run_name"], "twice")

        new = os.path.join(self.scratch, "new")
        # A lane in both lists.
        run = run_main_job(["--out", os.path.join(new, "out"), "--reads", per_library[0], "--reads", lanes[0],
                            "--reference", reference])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("the lane %s is given twice; give every lane once" % lanes[0], run.stderr)
        self.assertFalse(os.path.exists(new), "the output folder stayed")
        # (A lane that does not exist: a run that took a repeated option would be refused for it later.)
        missing = ["--reads", os.path.join(self.scratch, "missing_R1.fastq.gz")]
        genome, gtf = os.path.join(data, "reference", "genome.fa"), os.path.join(data, "reference", "genes.gtf")
        cases = [("--out", missing + ["--genome", genome, "--gtf", gtf, "--out", os.path.join(new, "out"), "--out",
                                      os.path.join(new, "other")]),
                 ("--reference", missing + ["--reference", reference, "--reference", reference + "2"]),
                 ("--genome", missing + ["--genome", genome, "--gtf", gtf, "--genome", genome + ".other"]),
                 ("--gtf", missing + ["--gtf", gtf, "--genome", genome, "--gtf", gtf + ".other"]),
                 ("--assay", missing + ["--assay", "WTA", "--genome", genome, "--gtf", gtf, "--assay", "ATAC"]),
                 ("--run-name", missing + ["--run-name", "first", "--genome", genome, "--gtf", gtf, "--run-name",
                                           "second"])]
        for option, args in cases:
            with self.subTest(option=option):
                if option != "--out":
                    args = args + ["--out", os.path.join(new, "out")]
                run = run_main_job(args)
                self.assertEqual(run.returncode, 2, run.stderr)
                first, second = [args[at + 1] for at, arg in enumerate(args) if arg == option]
                self.assertIn("scripts/run: %s was given twice, as '%s' and as '%s'; give it once"
                              % (option, first, second), run.stderr)
                self.assertFalse(os.path.exists(new), "the output folder was made")

    def test_control_characters_in_paths(self):
        """A control character in a path the run is given (its folder named so) is refused before
        anything is made, as a line break is: the engine would drop it and name a file that does
        not exist."""
        genome, gtf, lane = tiny_inputs(self.scratch)
        new = os.path.join(self.scratch, "new")
        characters = [("\t", "a tab"), ("\r", "a carriage return"), ("\x01", "a control character (0x01)"),
                      ("\x7f", "a control character (0x7f)")]
        for number, (character, named) in enumerate(characters):
            # Each input in a folder of its own whose name holds the character.
            folder = os.path.join(self.scratch, "in%s%d" % (character, number))
            reference = os.path.join(folder, "Halvard_Corvane_Reference_Files")
            os.makedirs(os.path.join(reference, "star_index"))
            shutil.copy(gtf, reference)
            for path in (genome, gtf, lane):
                shutil.copy(path, folder)
            inside = {path: os.path.join(folder, os.path.basename(path)) for path in (genome, gtf, lane)}
            cases = [("out", ["--reads", lane, "--genome", genome, "--gtf", gtf], os.path.join(new, "o%sx" % character),
                      "the folder"),
                     ("reads", ["--reads", inside[lane], "--genome", genome, "--gtf", gtf], None, "the files"),
                     ("genome", ["--reads", lane, "--genome", inside[genome], "--gtf", gtf], None, "the files"),
                     ("gtf", ["--reads", lane, "--genome", genome, "--gtf", inside[gtf]], None, "the files"),
                     ("reference", ["--reads", lane, "--reference", reference], None, "the folder")]
            for option, args, out, what in cases:
                with self.subTest(option=option, character=named):
                    run = run_main_job(args + ["--out", out or os.path.join(new, "out")])
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn("scripts/run: --%s holds %s; name %s without one" % (option, named, what),
                                  run.stderr)
                    self.assertFalse(os.path.exists(new), "the output folder was made")
        # One that a link brings into the path of the output folder.
        link = os.path.join(self.scratch, "link")
        os.symlink(os.path.join(self.scratch, "in\t0"), link)
        run = run_main_job(["--reads", lane, "--genome", genome, "--gtf", gtf, "--out", os.path.join(link, "out")])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("its path %s holds a tab, which the engine cannot take; give another --out"
                      % os.path.join(self.scratch, "in\t0", "out"), run.stderr)
        self.assertFalse(os.path.exists(os.path.join(link, "out")), "the output folder was made")

    def test_control_characters_that_the_working_folder_or_a_link_brings_in(self):
        """Inputs named without a control character whose real paths hold one (the working folder's
        name holds a tab, the genome's folder is reached through a link to a name with a carriage
        return) are staged under links, so the engine, which would drop the character, runs on them."""
        data = os.path.join(self.scratch, "data")
        subprocess.run([os.path.join(BIN, "simulate-run"), "--out", data, "--seed", "5", "--cells", "20",
                        "--read-pairs", "2000", "--contigs", "40000", "--mito", "0"], check=True, capture_output=True)
        working = os.path.join(self.scratch, "in\tside")
        shutil.copytree(os.path.join(data, "fastq"), working)
        reference = os.path.join(self.scratch, "ref\rx")
        shutil.copytree(os.path.join(data, "reference"), reference)
        os.symlink(reference, os.path.join(working, "ref"))
        lanes = sorted(name for name in os.listdir(working) if name.endswith(".fastq.gz"))
        out = os.path.join(self.scratch, "out")
        run = run_main_job(["--out", out, "--threads", "2", "--reads", ",".join(lanes), "--genome", "ref/genome.fa",
                            "--gtf", "ref/genes.gtf"], cwd=working)
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertTrue(os.path.isfile(os.path.join(out, "results", "run_summary.txt")))
        with open(os.path.join(out, "job.json")) as text:
            job = json.load(text)
        paths = [read["path"] for read in job["reads"]] + [job[key]["path"] for key in ("genome_fasta", "gtf")]
        for path in paths:
            self.assertTrue(path.startswith(os.path.join(out, "input", "staged") + "/"), path)
        self.assertEqual([os.path.realpath(path) for path in paths],
                         [os.path.join(working, lane) for lane in lanes]
                         + [os.path.join(reference, name) for name in ("genome.fa", "genes.gtf")])

    def test_a_lock_of_a_run_that_may_run_is_not_taken_over(self):
        """A lock that no process of this host holds is taken over only when it names a run of this
        host that is gone: a run of another host (whose lock flock may not see) or of a pid that runs
        keeps its folder."""
        genome, gtf, _ = tiny_inputs(self.scratch)
        gone = subprocess.Popen(["true"])
        gone.wait()
        host = socket.gethostname()
        cases = [("another host", "scripts/run pid 4242 on otherhost", "before the workflow", False),
                 ("another host, in its workflow", "scripts/run pid 4242 on otherhost", "workflow", False),
                 ("a pid of this host that runs", "scripts/run pid %d on %s" % (os.getpid(), host),
                  "before the workflow", False),
                 ("a pid of this host that is gone", "scripts/run pid %d on %s" % (gone.pid, host),
                  "before the workflow", True)]
        for label, holder, stage, taken in cases:
            with self.subTest(label):
                out = os.path.join(self.scratch, "out-" + label.replace(" ", "-"))
                for made in ("input", "reference"):
                    os.makedirs(os.path.join(out, made))
                    open(os.path.join(out, made, "kept"), "w").close()
                lock = "%s, started 2026-12-14 10:00:00\n%s\n" % (holder, stage)
                with open(os.path.join(out, ".scripts-run.lock"), "w") as text:
                    text.write(lock)
                # (A lane that does not exist: refused after the folder is taken.)
                run = run_main_job(["--out", out, "--reads", os.path.join(self.scratch, "missing_R1.fastq.gz"),
                                    "--genome", genome, "--gtf", gtf])
                self.assertEqual(run.returncode, 1, run.stderr)
                if taken:
                    self.assertIn("was left by a run that was killed before its workflow started (%s, started " % holder,
                                  run.stderr)
                    self.assertIn("input file not found", run.stderr)
                    self.assertEqual(os.listdir(out), [])
                else:
                    self.assertIn("scripts/run: the output folder %s is in use by another run (%s, started "
                                  "2026-12-14 10:00:00); give another --out" % (out, holder), run.stderr)
                    self.assertNotIn("rm -rf", run.stderr)
                    self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock", "input", "reference"])
                    for made in ("input", "reference"):
                        self.assertEqual(os.listdir(os.path.join(out, made)), ["kept"])
                    with open(os.path.join(out, ".scripts-run.lock")) as text:
                        self.assertEqual(text.read(), lock)


def tiny_inputs(scratch):
    """A genome, a GTF and a lane that pass the checks of their files (the lane has no R2 partner):
    their paths."""
    genome = os.path.join(scratch, "genome.fa")
    gtf = os.path.join(scratch, "genes.gtf")
    lane = os.path.join(scratch, "Lib1_S1_L001_R1_001.fastq.gz")
    for path, text in ((genome, ">chr1\nACGT\n"), (gtf, 'chr1\tsim\texon\t1\t4\t.\t+\t.\tgene_id "G1";\n'),
                       (lane, "@r1\nACGT\n+\nIIII\n")):
        with open(path, "w") as out:
            out.write(text)
    return genome, gtf, lane


def small_reference(scratch, seed=5):
    """A simulated run of 20 cells and its reference folder with a STAR index (no index build in the
    workflow): the lanes and the folder."""
    data = os.path.join(scratch, "data")
    subprocess.run([os.path.join(BIN, "simulate-run"), "--out", data, "--seed", str(seed), "--cells", "20",
                    "--read-pairs", "2000", "--contigs", "40000", "--mito", "0"], check=True, capture_output=True)
    reference = os.path.join(scratch, "Halvard_Corvane_Reference_Files")
    star_index = os.path.join(reference, "star_index")
    os.makedirs(star_index)
    shutil.copy(os.path.join(data, "reference", "genes.gtf"), reference)
    subprocess.run(["STAR", "--runMode", "genomeGenerate", "--genomeDir", star_index, "--genomeSAindexNbases", "7",
                    "--genomeFastaFiles", os.path.join(data, "reference", "genome.fa"),
                    "--sjdbGTFfile", os.path.join(reference, "genes.gtf"),
                    "--outFileNamePrefix", os.path.join(scratch, "star_")], check=True, capture_output=True)
    return ",".join(sorted(glob.glob(os.path.join(data, "fastq", "*.fastq.gz")))), reference


def wait_until_marked(process, marks, what):
    """Waits until a fake program started by `process` leaves its mark (a file named by its pid) in
    `marks`, and returns that pid."""
    for _ in range(1200):
        if os.listdir(marks) or process.poll() is not None:
            break
        time.sleep(0.25)
    if not os.listdir(marks):
        raise AssertionError(what + " never started")
    return int(os.listdir(marks)[0])


def processes_in(folder):
    """Processes whose working folder or command line lies in `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
            with open("/proc/%s/cmdline" % pid, "rb") as text:
                command = text.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if cwd.startswith(folder) or folder in command:
            found.append(pid + " " + command[:200])
    return found


class MainJobStops(ScratchTest):
    """scripts/run stopped while a step runs, by SIGINT, SIGTERM or SIGHUP to its pid or to its whole
    process group (as Ctrl-C, a service manager, `timeout` or a cluster scheduler send them), or by
    SIGKILL: it ends with 128 + the signal (or is killed), and nothing of the run stays running or
    loaded; a second run into the same folder meanwhile is refused naming the first. Each case runs
    REPEATS times side by side: an ending that depends on timing shows in one of them."""

    REPEATS = 2
    # The program a fake of which marks that its step is under way and holds it there: samtools reads
    # STAR's output during alignment (the genome loaded, the pipe open); Genemeter assigns genes.
    HELD = {"alignment": "samtools", "genes": "Genemeter"}

    def held_bins(self, marks, step):
        """A folder of programs for each repeat, where the program of `step` leaves its mark in that
        repeat's folder of `marks`, then holds its step, then runs as itself."""
        folders = []
        for repeat, folder in enumerate(marks):
            real = shutil.which("samtools") if step == "alignment" else os.path.join(BIN, "Genemeter")
            folders.append(fake_bin(os.path.join(self.scratch, "held-%s-%d" % (step, repeat)), {
                self.HELD[step]: "#!/bin/sh\ntouch %s/$$\nsleep 600\nexec %s \"$@\"\n" % (folder, real)}))
        return folders

    def test_a_stop_while_a_step_runs_ends_the_run_and_leaves_nothing(self):
        reads, reference = small_reference(self.scratch)
        # A reference folder for each repeat: STAR keys the genome it loads by its index folder.
        references = [reference] + [shutil.copytree(reference, os.path.join(self.scratch, "ref%d" % repeat,
                                                                            os.path.basename(reference)))
                                    for repeat in range(1, self.REPEATS)]
        marks = [os.path.join(self.scratch, "marks%d" % repeat) for repeat in range(self.REPEATS)]
        for folder in marks:
            os.makedirs(folder)
        held = {step: self.held_bins(marks, step) for step in self.HELD}
        # Every signal to the pid and to the group, during one step or the other; SIGTERM to the group
        # (as service managers, `timeout` and cluster schedulers send it) during both.
        cases = [("INT", "group", "alignment"), ("INT", "pid", "genes"), ("TERM", "pid", "alignment"),
                 ("TERM", "group", "alignment"), ("TERM", "group", "genes"), ("HUP", "pid", "genes"),
                 ("HUP", "group", "alignment"), ("KILL", "pid", "alignment"), ("KILL", "group", "genes")]
        for how, target, step in cases:
            with self.subTest(how=how, target=target, step=step):
                self.stop_runs(how, target, step, references, marks, held[step], reads)

    def stop_runs(self, how, target, step, references, marks, bins, reads):
        runs, logs, outs = [], [], []
        for repeat in range(self.REPEATS):
            for mark in os.listdir(marks[repeat]):
                os.remove(os.path.join(marks[repeat], mark))
            outs.append(os.path.join(self.scratch, "out-%s-%s-%s-%d" % (how, target, step, repeat)))
            logs.append(open(os.path.join(self.scratch, "%s-%s-%s-%d.log" % (how, target, step, repeat)), "w+"))
            self.addCleanup(logs[-1].close)
            runs.append(subprocess.Popen([RUN, "--out", outs[-1], "--threads", "2", "--reads", reads, "--reference",
                                          references[repeat]], stdout=logs[-1], stderr=subprocess.STDOUT,
                                         env=dict(os.environ, BEADFLOW_BIN=bins[repeat]), start_new_session=True))
        statuses = []
        try:
            for run, folder in zip(runs, marks):
                wait_until_marked(run, folder, step)
            for run in runs:
                self.assert_signals_reach_the_script_alone(run.pid)
            if step == "alignment":
                star_index = os.path.join(references[0], "star_index")
                self.assertNotEqual(genome_segments(star_index), [], "the genome is not loaded")
            # A second run into a folder in use is refused and names the first.
            second = run_main_job(["--out", outs[0], "--reads", reads, "--reference", references[0]],
                                  bin_dir=bins[0])
            self.assertEqual(second.returncode, 1)
            self.assertIn("the output folder " + outs[0] + " is in use by another run (scripts/run pid %d"
                          % runs[0].pid, second.stderr)
            number = getattr(signal, "SIG" + how)
            for run in runs:
                if target == "group":
                    os.killpg(run.pid, number)
                else:
                    os.kill(run.pid, number)
            # A run that hangs fails here instead of the whole test's time.
            for run in runs:
                try:
                    statuses.append(run.wait(timeout=90))
                except subprocess.TimeoutExpired:
                    statuses.append("hung")
        finally:
            for run in runs:
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.wait()
        for repeat, (run, out, log, status) in enumerate(zip(runs, outs, logs, statuses)):
            log.seek(0)
            lines = log.read().splitlines()
            what = "repeat %d: %s" % (repeat, "\n".join(lines[-6:]))
            if how == "KILL":
                self.assertEqual(status, -signal.SIGKILL, what)
            else:
                self.assertEqual(status, 128 + getattr(signal, "SIG" + how), what)
                self.assertIn("the workflow was stopped by SIG" + how, "\n".join(lines[-3:]), what)
                self.assertIn("to start again", lines[-1], what)
            self.assert_nothing_left(out, os.path.join(references[repeat], "star_index"), what)
            if how == "KILL":
                # The folder keeps the engine's log and the lock of a run that did not end: a next run
                # into it says so and what to remove.
                again = run_main_job(["--out", out, "--reads", reads, "--reference", references[repeat]],
                                     bin_dir=bins[repeat])
                self.assertEqual(again.returncode, 1, again.stderr)
                self.assertIn("the output folder %s holds a run that was killed during its workflow (scripts/run pid %d "
                              % (out, run.pid), again.stderr)
                self.assertIn("to start again, remove the output folder (rm -rf -- %s)" % out, again.stderr)

    def test_a_run_removes_only_its_own_folders(self):
        """Runs into siblings of a new folder: the first makes that folder, the second its own folder
        in it, and both wait in their lane check. The first, refused there, stopped by SIGTERM to its
        group, or killed by SIGKILL (its guard then cleans up), removes its own folder and leaves the
        parent, which holds the second's; the second then removes only its own folder."""
        genome, gtf, lane = tiny_inputs(self.scratch)
        # The lane check marks that it runs, waits until it is released, and refuses the lanes.
        waiting = fake_bin(self.scratch, {
            "lanecheck": "#!/bin/sh\ntouch \"$MARKS/$$\"\nwhile [ ! -e \"$RELEASE\" ]; do sleep 0.1; done\nexit 1\n"})
        for how in ("refusal", "TERM", "KILL"):
            with self.subTest(how=how):
                parent = os.path.join(self.scratch, "results-" + how)
                runs = {}
                try:
                    for name in ("A", "B"):
                        marks = os.path.join(self.scratch, "marks-%s-%s" % (how, name))
                        os.makedirs(marks)
                        env = dict(os.environ, BEADFLOW_BIN=waiting, MARKS=marks,
                                   RELEASE=os.path.join(self.scratch, "release-%s-%s" % (how, name)))
                        runs[name] = subprocess.Popen(
                            [RUN, "--out", os.path.join(parent, name), "--reads", lane, "--genome", genome, "--gtf",
                             gtf], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
                        wait_until_marked(runs[name], marks, "the lane check of " + name)
                    sibling = os.path.join(parent, "B")
                    self.assertEqual(sorted(os.listdir(sibling)), [".scripts-run.lock", "input"])
                    if how == "refusal":
                        open(os.path.join(self.scratch, "release-%s-A" % how), "w").close()
                    elif how == "TERM":
                        os.killpg(runs["A"].pid, signal.SIGTERM)
                    else:
                        os.kill(runs["A"].pid, signal.SIGKILL)
                    _, stderr = runs["A"].communicate(timeout=60)
                    self.assertEqual(runs["A"].returncode, {"refusal": 1, "TERM": 143, "KILL": -9}[how], stderr)
                    # (The guard of a killed run cleans up after it.)
                    for _ in range(120):
                        if not os.path.exists(os.path.join(parent, "A")):
                            break
                        time.sleep(0.25)
                    self.assertFalse(os.path.exists(os.path.join(parent, "A")), "the first run's folder stayed")
                    self.assertTrue(os.path.isdir(sibling), "the sibling's folder was removed")
                    self.assertEqual(sorted(os.listdir(sibling)), [".scripts-run.lock", "input"],
                                     "the sibling's folder was touched")
                    open(os.path.join(self.scratch, "release-%s-B" % how), "w").close()
                    _, stderr = runs["B"].communicate(timeout=60)
                    self.assertEqual(runs["B"].returncode, 1, stderr)
                    self.assertIn("the FASTQ lanes were refused", stderr)
                    self.assertEqual(os.listdir(parent), [])
                finally:
                    for run in runs.values():
                        if run.poll() is None:
                            os.killpg(run.pid, signal.SIGKILL)
                        run.communicate()

    def test_a_stop_when_the_terminal_has_hung_up(self):
        """SIGHUP to the group whose terminal has hung up, so that every message to it fails (standard
        error on /dev/full, which fails every write): the run stops its engine (a stand-in that waits),
        removes the scratch and the unpublished results and ends with the signal, instead of ending at
        its first message with the engine left running and its guard released."""
        reads, reference = small_reference(self.scratch)
        marks = os.path.join(self.scratch, "marks")
        os.makedirs(marks)
        waiting = fake_bin(self.scratch, {"cwltool": "#!/bin/sh\ntouch %s/$$\nexec sleep 300\n" % marks})
        out = os.path.join(self.scratch, "out")
        with open(os.devnull, "w") as log, open("/dev/full", "w") as hung_up:
            run = subprocess.Popen([RUN, "--out", out, "--threads", "2", "--reads", reads, "--reference", reference],
                                   stdout=log, stderr=hung_up, env=dict(os.environ, BEADFLOW_BIN=waiting),
                                   start_new_session=True)
        engine = None
        try:
            engine = wait_until_marked(run, marks, "the engine")
            os.killpg(run.pid, signal.SIGHUP)
            self.assertEqual(run.wait(timeout=90), 128 + signal.SIGHUP)
            self.assertFalse(os.path.exists("/proc/%d" % engine), "the engine runs on")
            self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock", "cwltool.log", "input", "job.json"])
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
            if engine is not None and os.path.exists("/proc/%d" % engine):
                os.kill(engine, signal.SIGKILL)

    def assert_signals_reach_the_script_alone(self, pid):
        """What makes an ending independent of timing: a stop signal to the process group ends no
        other process of the group at the moment the script's trap interrupts its wait (bash may
        then lose that child's exit status, and a later wait for it waits for every child), and the
        guard, which ends only after the script, is not its child."""
        stop_signals = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        for other in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % other) as text:
                    parent, group = text.read().rsplit(")", 1)[1].split()[1:3]
                with open("/proc/%s/status" % other) as text:
                    ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", text.read(), re.M).group(1), 16)
                with open("/proc/%s/cmdline" % other, "rb") as text:
                    command = text.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if int(other) != pid and int(group) == pid:
                self.assertEqual({number for number in stop_signals if ignored >> (number - 1) & 1}, stop_signals,
                                 "a stop signal to the group ends " + command)
            if int(parent) == pid:
                self.assertNotIn("engine-group guard", command, "the guard is a child of scripts/run")

    def assert_nothing_left(self, out, star_index, what):
        """What is left is gone when scripts/run has ended, or soon after a SIGKILL of it."""
        for _ in range(240):
            if not processes_in(out) and not genome_segments(star_index):
                break
            time.sleep(0.5)
        self.assertEqual(processes_in(out), [], "processes of the run are still running; " + what)
        self.assertEqual(genome_segments(star_index), [], "a STAR genome stayed loaded; " + what)
        for _ in range(20):
            if not os.path.exists(os.path.join(out, ".scratch")) and not glob.glob(os.path.join(out, "*outputs.json*")):
                break
            time.sleep(0.5)
        self.assertFalse(os.path.exists(os.path.join(out, ".scratch")), "the scratch folder stayed; " + what)
        self.assertFalse(os.path.exists(os.path.join(out, "results")), what)
        self.assertFalse(os.path.exists(os.path.join(out, ".results.partial")), what)
        self.assertEqual(glob.glob(os.path.join(out, "*outputs.json*")), [], "an outputs record stayed; " + what)
        for folder, _, files in os.walk(out):
            for name in files:
                path = os.path.join(folder, name)
                self.assertFalse(stat.S_ISFIFO(os.lstat(path).st_mode), "a pipe stayed: " + path)


class MainJobEnds(ScratchTest):
    """How a run ends: publishing (the results, outputs.json and on ATAC atac_summary.txt) is one
    step that a stop to the process group does not cut, and the lock says the run has ended before
    its guard is released, so that a run killed at its end is never taken for one killed before its
    workflow."""

    def test_a_stop_to_the_group_as_the_results_are_published(self):
        """The stop comes as the results folder has its final name (mv there marks that moment and
        waits until the test has sent the signal): the run publishes the rest, ends with the signal
        and says so."""
        reads, reference = small_reference(self.scratch)
        cases = [("WTA", "INT"), ("WTA", "HUP"), ("ATAC", "TERM")]
        runs = []
        try:
            for assay, how in cases:
                name = "%s-%s" % (assay, how)
                out = os.path.realpath(self.scratch) + "/out-" + name
                marks, release = os.path.join(self.scratch, "marks-" + name), os.path.join(self.scratch, "go-" + name)
                os.makedirs(marks)
                held = fake_bin(os.path.join(self.scratch, "bin-" + name), {
                    "mv": holding_mv(out + "/results", marks, release)})
                # A reference folder for each run: STAR keys the genome it loads by its index folder.
                own = shutil.copytree(reference, os.path.join(self.scratch, "ref-" + name, os.path.basename(reference)))
                data = [] if assay == "ATAC" else ["--reads", reads, "--reference", own]
                log = open(os.path.join(self.scratch, name + ".log"), "w+")
                self.addCleanup(log.close)
                run = subprocess.Popen([RUN, "--assay", assay, "--out", out, "--threads", "2"] + data, stdout=log,
                                       stderr=subprocess.STDOUT, env=dict(os.environ, BEADFLOW_BIN=held),
                                       start_new_session=True)
                runs.append((assay, how, out, marks, release, log, run))
            for assay, how, out, marks, release, log, run in runs:
                wait_until_marked(run, marks, "publishing on " + assay)
                os.killpg(run.pid, getattr(signal, "SIG" + how))
                open(release, "w").close()
                run.wait(timeout=120)
        finally:
            for _, _, _, _, _, _, run in runs:
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.wait()
        for assay, how, out, _, _, log, run in runs:
            with self.subTest(assay=assay, how=how):
                log.seek(0)
                lines = log.read().splitlines()
                what = "\n".join(lines[-6:])
                self.assertEqual(run.returncode, 128 + getattr(signal, "SIG" + how), what)
                results = os.path.join(out, "results")
                self.assertEqual(sorted(name for name in os.listdir(out) if name.startswith(".")), [".scripts-run.lock"],
                                 what)
                summary = "atac_summary.txt" if assay == "ATAC" else "run_summary.txt"
                self.assertTrue(os.path.isfile(os.path.join(results, summary)), what)
                with open(os.path.join(out, "outputs.json")) as text:
                    record = text.read()
                self.assertIn(results + "/", record)
                self.assertNotIn(".results.partial", record)
                self.assertIn("scripts/run: stopped by SIG%s once the results were published" % how, lines[-2])
                self.assertEqual(lines[-1], "scripts/run: the results are kept whole in %s, listed in %s/outputs.json; "
                                            "to run again, give another --out" % (results, out))
                self.assertEqual(processes_in(out), [])
                with open(os.path.join(out, ".scripts-run.lock")) as text:
                    self.assertEqual(text.read().splitlines()[1], "ended")

    def test_a_kill_of_the_script_as_the_results_are_published(self):
        """scripts/run alone is killed with SIGKILL as the results folder has its final name (mv there
        marks that moment and waits until the test lets it go, once the guard, which looks for its
        caller every second, has had time to act): the publishing ends whole, its lock says ended, and
        a next run finds a folder that is not empty, not one killed during its workflow."""
        reads, reference = small_reference(self.scratch)
        out = os.path.realpath(self.scratch) + "/out"
        marks, release = os.path.join(self.scratch, "marks"), os.path.join(self.scratch, "go")
        os.makedirs(marks)
        held = fake_bin(self.scratch, {
            "mv": holding_mv(out + "/results", marks, release)})
        command = ["--out", out, "--threads", "2", "--reads", reads, "--reference", reference]
        self.kill_as_it_publishes(command, held, marks, release, killed="script", guard_first=True)
        self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock", "cwltool.log", "input", "job.json",
                                                   "outputs.json", "results"])
        self.assertTrue(os.path.isfile(os.path.join(out, "results", "run_summary.txt")))
        with open(os.path.join(out, "outputs.json")) as text:
            self.assertIn(os.path.join(out, "results") + "/", text.read())
        with open(os.path.join(out, ".scripts-run.lock")) as text:
            self.assertEqual(text.read().splitlines()[1], "ended")
        again = run_main_job(command)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertEqual(again.stderr, "scripts/run: the output folder %s exists and is not empty; give another --out\n"
                         % out)

    def test_a_kill_of_the_group_as_the_results_are_published(self):
        """SIGKILL to the run's whole process group, its publishing with it, at each point of the
        publishing (mv holds before or after one of its two renames; the engine is a stand-in), or
        to scripts/run alone between the renames: the guard, which outlives them, ends the
        publishing whole (the results, outputs.json naming them, the lock ended: a next run finds a
        folder that is not empty) or undoes it (neither: a next run finds one killed during its
        workflow). Killed alone between the renames, the publishing is finished by the run, which
        then ends as a complete one."""
        reads, reference = small_reference(self.scratch)
        cases = [("before the first rename", "results", True, "group", False),
                 ("between the renames", "results", False, "group", True),
                 ("after both renames", "outputs.json", False, "group", True),
                 ("between the renames, the script alone", "results", False, "script", True),
                 ("between the renames, the publishing alone", "results", False, "publishing", True)]
        for label, target, before, killed, whole in cases:
            with self.subTest(label):
                name = label.replace(" ", "-").replace(",", "")
                out = os.path.realpath(self.scratch) + "/out-" + name
                marks, release = os.path.join(self.scratch, "marks-" + name), os.path.join(self.scratch, "go-" + name)
                os.makedirs(marks)
                held = fake_bin(os.path.join(self.scratch, "bin-" + name), {
                    "cwltool": STAND_IN_ENGINE, "mv": holding_mv(os.path.join(out, target), marks, release, before)})
                command = ["--out", out, "--threads", "2", "--reads", reads, "--reference", reference]
                self.kill_as_it_publishes(command, held, marks, release, killed)
                published = ["outputs.json", "results"] if whole else []
                self.assertEqual(sorted(os.listdir(out)), sorted([".scripts-run.lock", "cwltool.log", "input",
                                                                  "job.json"] + published))
                with open(os.path.join(out, ".scripts-run.lock")) as text:
                    self.assertEqual(text.read().splitlines()[1], "ended" if whole else "workflow")
                again = run_main_job(command, bin_dir=held)
                self.assertEqual(again.returncode, 1, again.stderr)
                if whole:
                    with open(os.path.join(out, "outputs.json")) as text:
                        self.assertEqual(json.load(text)["summary"]["path"],
                                         os.path.join(out, "results", "run_summary.txt"))
                    self.assertTrue(os.path.isfile(os.path.join(out, "results", "run_summary.txt")))
                    self.assertEqual(again.stderr, "scripts/run: the output folder %s exists and is not empty; "
                                                   "give another --out\n" % out)
                else:
                    self.assertIn("the output folder %s holds a run that was killed during its workflow" % out,
                                  again.stderr)

    def kill_as_it_publishes(self, command, held, marks, release, killed, guard_first=False):
        """Runs scripts/run with `command` on the programs of `held`, whose mv holds the publishing
        (see holding_mv), and kills with SIGKILL there the script ("script"), its whole process group
        ("group") or the process that makes the renames, mv's parent ("publishing"); then lets mv
        go (with `guard_first`, once the guard, which looks for its caller every second, has had time
        to act) and waits until no process of the run is left."""
        out = command[command.index("--out") + 1]
        # (Its output goes to a file: the publishing, which may outlive it, holds it open.)
        with open(os.path.join(self.scratch, os.path.basename(out) + ".log"), "w") as log:
            run = subprocess.Popen([RUN] + command, stdout=log, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, BEADFLOW_BIN=held), start_new_session=True)
        try:
            mv = wait_until_marked(run, marks, "publishing")
            if killed == "group":
                os.killpg(run.pid, signal.SIGKILL)
            elif killed == "script":
                run.kill()
            else:
                with open("/proc/%d/stat" % mv) as stat:
                    os.kill(int(stat.read().rsplit(")", 1)[1].split()[1]), signal.SIGKILL)
            run.wait(timeout=60)
            if guard_first:
                time.sleep(3)
            open(release, "w").close()
            for _ in range(240):
                if not processes_in(out):
                    break
                time.sleep(0.25)
        finally:
            open(release, "w").close()
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        self.assertEqual(processes_in(out), [])

    def test_the_lock_says_ended_before_the_guard_is_released(self):
        """The run is killed with SIGKILL right after it has released its guard (a hook read at the
        start of bash): its lock says it ended, and a next run removes nothing and names no killed run.
        The guard, which logs the lines it is told, was told that the engine's group had gone before
        it was told it was done."""
        reads, reference = small_reference(self.scratch)
        root = os.path.join(self.scratch, "root")
        os.makedirs(os.path.join(root, "scripts", "lib"))
        os.symlink(os.path.join(ROOT, "workflows"), os.path.join(root, "workflows"))
        os.symlink(RUN, os.path.join(root, "scripts", "run"))
        for name in ("atac_road.sh", "atac_summary.py"):
            os.symlink(os.path.join(ROOT, "scripts", "lib", name), os.path.join(root, "scripts", "lib", name))
        told = os.path.join(self.scratch, "told")
        guard = os.path.join(root, "scripts", "lib", "engine-group")
        with open(guard, "w") as text:
            text.write("#!/bin/bash\n[ \"$1\" = guard ] || exec %s \"$@\"\ntee -a %s | %s \"$@\"\n"
                       % (os.path.join(ROOT, "scripts", "lib", "engine-group"), told,
                          os.path.join(ROOT, "scripts", "lib", "engine-group")))
        os.chmod(guard, 0o755)
        stage = os.path.join(self.scratch, "stage")
        hook = os.path.join(self.scratch, "hook.sh")
        with open(hook, "w") as text:
            text.write("case $0 in */scripts/run) trap 'if [ -n \"${released:-}\" ]; then kill -KILL $$; fi\n"
                       "if [ \"$BASH_COMMAND\" = release_guard ]; then released=1; sed -n 2p \"$out/.scripts-run.lock\" >%s; fi'"
                       " DEBUG ;; esac\n" % stage)
        # A stand-in for the engine: the run's end is what matters here.
        stand_in = fake_bin(os.path.join(self.scratch, "stand-in"), {
            "cwltool": STAND_IN_ENGINE})
        for case, options, kept in (("job only", ["--write-job-only"], ["input", "job.json"]),
                                    ("whole run", [], ["cwltool.log", "input", "job.json", "outputs.json", "results"])):
            with self.subTest(case=case):
                out = os.path.join(self.scratch, "out " + case)
                command = ["--out", out, "--threads", "2", "--reads", reads, "--reference", reference] + options
                for path in (told, stage):
                    if os.path.exists(path):
                        os.remove(path)
                killed = subprocess.run([os.path.join(root, "scripts", "run")] + command, capture_output=True, text=True,
                                        env=dict(os.environ, BEADFLOW_BIN=stand_in, BASH_ENV=hook), timeout=600)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr[-4000:])
                for _ in range(120):
                    if not processes_in(out):
                        break
                    time.sleep(0.25)
                self.assertEqual(processes_in(out), [])
                again = run_main_job(command, bin_dir=stand_in)
                self.assertEqual(again.returncode, 1, again.stderr)
                self.assertEqual(again.stderr, "scripts/run: the output folder %s exists and is not empty; give another "
                                               "--out\n" % out)
                self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock"] + kept)
                with open(stage) as text:
                    self.assertEqual(text.read(), "ended\n")
                with open(told) as text:
                    groups = [line for line in text.read().splitlines() if line.startswith("group ")]
                if case == "whole run":
                    self.assertEqual(groups[-1], "group ", "the guard still names the engine's group")
                    self.assertRegex(groups[-2], r"^group \d+$")


    def test_a_stop_of_an_engine_that_does_not_lead_its_group_yet_ends_it(self):
        """A stop that comes as the engine is being started finds it before it has made its own group
        (it still runs in the script's): the stop ends it all the same, instead of leaving it frozen
        for the script to wait for without end."""
        engine = subprocess.Popen(["sleep", "300"])
        try:
            stop = subprocess.run([os.path.join(ROOT, "scripts", "lib", "engine-group"), "stop", "TERM",
                                   str(engine.pid), "5"], capture_output=True, text=True, timeout=60)
            self.assertEqual(stop.returncode, 0, stop.stderr)
            self.assertEqual(engine.wait(timeout=10), -signal.SIGKILL)
        finally:
            if engine.poll() is None:
                engine.kill()
                engine.wait()


class MainJobOnToil(ScratchTest):
    """--write-job-only writes the job and its inputs without running; the command it prints runs
    that job as printed, and the README's cluster command runs it under Toil with a reference folder
    (the skipped index step). Lanes whose names the engine refuses (a space) are staged under safe
    names."""

    def test_job_only_then_toil(self):
        reads, reference = small_reference(self.scratch)
        spaced = []
        for lane in reads.split(","):
            spaced.append(os.path.join(os.path.dirname(lane), os.path.basename(lane).replace("Sample", "My Sample ")))
            os.rename(lane, spaced[-1])
        hashed = [os.path.join(self.scratch, "lanes #1", os.path.basename(lane)) for lane in reads.split(",")]
        os.makedirs(os.path.dirname(hashed[0]))
        for lane, link in zip(spaced, hashed):
            os.link(lane, link)
        out = os.path.join(self.scratch, "out")
        run = run_main_job(["--out", out, "--threads", "2", "--reads", ",".join(spaced), "--reference", reference,
                            "--write-job-only"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock", "input", "job.json"])
        with open(os.path.join(out, "job.json")) as text:
            job = json.load(text)
        self.assertEqual(job["reference"]["path"], reference)
        self.assertEqual(sorted(os.path.realpath(read["path"]) for read in job["reads"]), sorted(spaced))
        self.assertEqual(sorted(os.path.basename(read["path"]) for read in job["reads"]),
                         sorted(os.path.basename(lane).replace(" ", "_") for lane in spaced))

        # The programs' folder given relative to the working folder: the lanes are checked with them,
        # and the printed command names it wherever it is run from. The lanes lie in a folder whose
        # path the engine would misread: they are staged under their own names.
        relative_out = os.path.join(self.scratch, "out-relative-bin")
        relative = run_main_job(["--out", relative_out, "--threads", "2", "--reads", ",".join(hashed), "--reference",
                                 reference, "--write-job-only"], bin_dir=os.path.relpath(BIN, self.scratch),
                                cwd=self.scratch)
        self.assertEqual(relative.returncode, 0, relative.stderr)
        with open(os.path.join(relative_out, "job.json")) as text:
            self.assertEqual(sorted(os.path.basename(read["path"]) for read in json.load(text)["reads"]),
                             sorted(os.path.basename(lane) for lane in hashed))

        # The printed command, run as printed by a shell whose PATH lacks the programs.
        command = relative.stdout.splitlines()[-1].strip()
        self.assertTrue(command.startswith("PATH=" + BIN + ":"), relative.stdout)
        printed = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=1500,
                                 env={k: v for k, v in os.environ.items() if k != "BEADFLOW_BIN"},
                                 cwd=self.scratch)
        self.assertEqual(printed.returncode, 0, printed.stderr[-4000:])
        with open(os.path.join(relative_out, "results", "run_summary.json")) as text:
            self.assertGreater(json.load(text)["cells"], 0)

        # A genome and a GTF of one name with a space, from two folders, are staged as two links.
        same_name = []
        for folder, source in (("genome", "genome.fa"), ("annotation", "genes.gtf")):
            os.makedirs(os.path.join(self.scratch, folder))
            same_name.append(os.path.join(self.scratch, folder, "my reference"))
            shutil.copy(os.path.join(self.scratch, "data", "reference", source), same_name[-1])
        same_name_out = os.path.join(self.scratch, "out-same-name")
        run = run_main_job(["--out", same_name_out, "--reads", ",".join(spaced), "--genome", same_name[0], "--gtf",
                            same_name[1], "--write-job-only"])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(same_name_out, "job.json")) as text:
            job = json.load(text)
        self.assertEqual([os.path.realpath(job[key]["path"]) for key in ("genome_fasta", "gtf")], same_name)
        self.assertEqual({os.path.basename(job[key]["path"]) for key in ("genome_fasta", "gtf")}, {"my_reference"})

        self.assertIsNotNone(shutil.which("toil-cwl-runner"), "toil is not installed: scripts/install-deps installs it")
        env = dict(os.environ, PATH=BIN + ":" + os.environ["PATH"])
        results = os.path.join(self.scratch, "results")
        toil = subprocess.run(["toil-cwl-runner", "--batchSystem", "single_machine", "--no-container",
                               "--jobStore", os.path.join(self.scratch, "jobstore"), "--workDir", self.scratch,
                               "--outdir", results, os.path.join(ROOT, "workflows", "rna.cwl"),
                               os.path.join(out, "job.json")], capture_output=True, text=True, env=env, timeout=1500)
        self.assertEqual(toil.returncode, 0, toil.stderr[-4000:])
        with open(os.path.join(results, "run_summary.json")) as text:
            summary = json.load(text)
        cells = {cell for cell, totals in cell_totals(results).items() if totals[1] >= 10}
        self.assertEqual(summary["cells"], len(cells))
        self.assertGreater(summary["cells"], 0)


if __name__ == "__main__":
    unittest.main()
