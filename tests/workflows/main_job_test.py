"""The main job as a user runs it: scripts/run on the built-in simulated run, on user data, and
its failures. Runs on the programs of this build (BEADFLOW_BIN), so nothing is installed or built."""

import csv
import glob
import gzip
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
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


def run_main_job(args, env_overrides=None, bin_dir=BIN):
    env = dict(os.environ, BEADFLOW_BIN=bin_dir)
    env.update(env_overrides or {})
    return subprocess.run([RUN] + args, capture_output=True, text=True, env=env, timeout=1500)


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


class MainJob(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="mainjob")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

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
        results = os.path.join(out, "results")
        with open(os.path.join(results, "run_summary.json")) as text:
            summary = json.load(text)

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
        not_empty = os.path.join(self.scratch, "used")
        os.makedirs(not_empty)
        open(os.path.join(not_empty, "x"), "w").close()

        cases = [
            ("STAR missing", [], {"PATH": no_star}, 1, "missing tool: STAR (Debian package rna-star); run scripts/install-deps"),
            ("missing FASTQ", ["--reads", "/nonexistent/R1.fastq.gz", "--genome", genome, "--gtf", gtf], {}, 1,
             "input file not found: /nonexistent/R1.fastq.gz"),
            ("genome and reference", ["--reads", genome, "--genome", genome, "--gtf", gtf, "--reference", self.scratch],
             {}, 2, "--reference cannot be combined with --genome or --gtf"),
            ("bad run name", ["--run-name", "../x"], {}, 2, "run name '../x' is not usable"),
        ]
        for label, args, env, status, message in cases:
            out = os.path.join(self.scratch, "out-" + label.replace(" ", "-"))
            run = run_main_job(args + ["--out", out], env)
            self.assertEqual(run.returncode, status, label + ": " + run.stderr)
            self.assertIn(message, run.stderr, label)
            self.assertFalse(os.path.exists(out), label + ": the output folder was created")
        run = run_main_job(["--out", not_empty])
        self.assertEqual(run.returncode, 1)
        self.assertIn("is not empty", run.stderr)
        self.assertEqual(os.listdir(not_empty), ["x"])

        # A step that fails ends the workflow with a non-zero status and no summary; a Readforge
        # that fails after loading the genome leaves it loaded nowhere.
        data = os.path.join(self.scratch, "data")
        subprocess.run([os.path.join(BIN, "simulate-run"), "--out", data, "--seed", "5", "--cells", "20",
                        "--read-pairs", "2000", "--contigs", "40000", "--mito", "0"], check=True, capture_output=True)
        reference = os.path.join(self.scratch, "Halvard_Corvane_Reference_Files")
        star_index = os.path.join(reference, "star_index")
        os.makedirs(star_index)
        shutil.copy(os.path.join(data, "reference", "genes.gtf"), reference)
        subprocess.run(["STAR", "--runMode", "genomeGenerate", "--genomeDir", star_index, "--genomeSAindexNbases", "7",
                        "--genomeFastaFiles", os.path.join(data, "reference", "genome.fa"),
                        "--sjdbGTFfile", os.path.join(reference, "genes.gtf"),
                        "--outFileNamePrefix", os.path.join(self.scratch, "star_")], check=True, capture_output=True)
        reads = ",".join(sorted(glob.glob(os.path.join(data, "fastq", "*.fastq.gz"))))
        fail = "#!/bin/sh\necho '{} failed on purpose' >&2\nexit 1\n"
        for program, step in [("umitally", "count_molecules"), ("samtools", "label_and_align")]:
            failing = fake_bin(os.path.join(self.scratch, program), {program: fail.format(program)})
            out = os.path.join(self.scratch, "out-failing-" + program)
            run = run_main_job(["--out", out, "--threads", "2", "--reads", reads, "--reference", reference],
                               bin_dir=failing)
            self.assertNotEqual(run.returncode, 0, program)
            self.assertRegex(run.stderr, r"\[(job|step) " + step + r"(_\d+)?\] completed permanentFail", program)
            self.assertEqual(glob.glob(os.path.join(out, "**", "run_summary.*"), recursive=True), [], program)
            self.assertNotIn("Summary of run", run.stdout, program)
            self.assert_nothing_left(out, star_index)


if __name__ == "__main__":
    unittest.main()
