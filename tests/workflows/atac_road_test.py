"""The ATAC road as a user runs it: scripts/run --assay ATAC on the built-in simulated run (cells
called against the planted ones), on user lanes with a genome and with a reference folder, with
predefined peaks through the workflow, and its refusals. Runs on the programs of this build
(BEADFLOW_BIN), so nothing is installed or built."""

import csv
import glob
import gzip
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from main_job_test import processes_in, wait_until_marked

ROOT = os.environ["PROJECT_SOURCE_DIR"]
BIN = os.environ["PROJECT_BIN_DIR"]
RUN = os.path.join(ROOT, "scripts", "run")


def run_road(args, bin_dir=BIN):
    env = dict(os.environ, BEADFLOW_BIN=bin_dir)
    return subprocess.run([RUN, "--assay", "ATAC"] + args, capture_output=True, text=True, env=env, timeout=1500)


def planted_cells(truth):
    with open(os.path.join(truth, "labels_truth.tsv")) as text:
        return {row["cell"] for row in csv.DictReader(text, delimiter="\t") if row["role"] == "cell"}


def called_cells(results, run):
    with open(os.path.join(results, "Cell_Label_Filtering", run + "_ATAC_Called_Cells.txt")) as text:
        return [line.rstrip("\n") for line in text]


def running(pid):
    """Whether the process `pid` runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as text:
            return text.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gz_lines(path):
    with gzip.open(path, "rt") as text:
        return [line for line in text if line.strip()]


class AtacRoad(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="atacroad")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_built_in_run_then_user_lanes(self):
        out = os.path.join(self.scratch, "out")
        run = run_road(["--out", out, "--threads", "2"])
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        for heading in ("ATAC summary of run atacdemo", "Read pairs:", "Fragments:", "Peaks:", "Cells (called",
                        "Fraction of transposase sites in peaks:", "Truth of the simulation"):
            self.assertIn(heading, run.stdout)
        self.assertNotIn("WARNING", run.stdout + run.stderr)
        results, truth = os.path.join(out, "results"), os.path.join(out, "input")

        # The planted cells are called with the fixed FRiP threshold.
        planted = planted_cells(truth)
        called = called_cells(results, "atacdemo")
        self.assertEqual(len(called), len(set(called)))
        found = len(planted & set(called))
        self.assertGreaterEqual(found / len(planted), 0.99, "recall")
        self.assertGreaterEqual(found / len(called), 0.99, "precision")
        # ... from the per-cell table of the run's fragments, which are the simulation's.
        with open(os.path.join(truth, "fragments.tsv")) as text:
            self.assertEqual(len(gz_lines(os.path.join(results, "atacdemo_ATAC_Fragments.bed.gz"))),
                             sum(1 for _ in text))
        with open(os.path.join(results, "atacdemo_ATAC_Cell_Table.csv")) as text:
            table = {row[0]: row for row in csv.reader(text)}
        for label in called:
            self.assertGreaterEqual(float(table[label][2]), 0.1, label)

        # forgedriver waited for the reference check.
        with open(os.path.join(out, "cwltool.log")) as text:
            log = text.read()
        self.assertLess(log.index("[step check_reference] completed success"),
                        log.index("[step label_align_and_cut] start"))
        self.assertFalse(os.path.exists(os.path.join(out, ".scratch")))

        # User lanes with a genome and no GTF: a reference folder is built with a GTF of contigs. The
        # lanes and the genome are named with spaces, as users name files: they are staged under safe
        # names.
        reads = ",".join(sorted(glob.glob(os.path.join(truth, "fastq", "*.fastq.gz"))))
        genome = os.path.join(truth, "genome.fa")
        spaced = os.path.join(self.scratch, "my lanes")
        os.makedirs(spaced)
        spaced_reads = []
        for lane in reads.split(","):
            spaced_reads.append(os.path.join(spaced, os.path.basename(lane).replace("atacdemo", "My Sample")))
            os.link(lane, spaced_reads[-1])
        spaced_genome = os.path.join(spaced, "my genome.fa")
        os.link(genome, spaced_genome)
        user = os.path.join(self.scratch, "user")
        run = run_road(["--out", user, "--threads", "2", "--reads", ",".join(spaced_reads), "--genome", spaced_genome,
                        "--run-name", "mine"])
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertNotIn("Truth of the simulation", run.stdout)
        with open(os.path.join(user, "results", "mine_ATAC_UnifiedMetrics.json")) as text:
            self.assertIn("My_Sample", json.load(text)["Sequencing_Quality"])
        reference = os.path.join(user, "reference", "Halvard_Corvane_Reference_Files")
        with open(os.path.join(reference, "mitochondrial_contigs.txt")) as text:
            self.assertEqual(text.read(), "chrM\n")
        with open(os.path.join(reference, "contigs.gtf")) as text:
            self.assertEqual([line.split("\t")[0] for line in text], ["chr1", "chr2", "chrM"])
        self.assertEqual(called_cells(os.path.join(user, "results"), "mine"), called)

        # That reference folder again, with the run's own peaks (the open regions) through the
        # workflow: genomegate prepares them and forgedriver takes them instead of calling peaks.
        regions = os.path.join(self.scratch, "regions.bed")
        shutil.copy(os.path.join(truth, "regions.bed"), regions)
        with open(os.path.join(user, "job.json")) as text:
            job = json.load(text)
        job["predefined_peaks"] = {"class": "File", "path": regions}
        job["run_name"] = "peaks"
        job_path = os.path.join(self.scratch, "peaks-job.json")
        with open(job_path, "w") as text:
            json.dump(job, text)
        peaks_out = os.path.join(self.scratch, "peaks-out")
        env = dict(os.environ, PATH=BIN + os.pathsep + os.environ["PATH"])
        engine = subprocess.run(["cwltool", "--no-container", "--outdir", peaks_out,
                                 os.path.join(ROOT, "workflows", "atac.cwl"), job_path],
                                capture_output=True, text=True, env=env, timeout=1500)
        self.assertEqual(engine.returncode, 0, engine.stderr[-4000:])
        with open(regions) as text:
            wanted = sorted(tuple(line.split()[:3]) for line in text)
        self.assertEqual(sorted(tuple(line.split()[:3]) for line in gz_lines(
            os.path.join(peaks_out, "peaks_ATAC_Peaks.bed.gz"))), wanted)
        found = len(planted & set(called_cells(peaks_out, "peaks")))
        self.assertGreaterEqual(found / len(planted), 0.99, "recall against the open regions")

        # And the reference folder as --reference.
        again = os.path.join(self.scratch, "again")
        run = run_road(["--out", again, "--threads", "2", "--reads", reads, "--reference", reference])
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertFalse(os.path.exists(os.path.join(again, "reference")), "no index is built for --reference")
        self.assertEqual(called_cells(os.path.join(again, "results"), "run"), called)

        # The lanes aligned to another species' genome: the run succeeds, and its summary and the
        # terminal end with what points at the wrong genome.
        other = os.path.join(self.scratch, "other")
        subprocess.run([os.path.join(BIN, "simulate-atac-fragments"), other, "other_S1_L001", "7", "--contigs",
                        "300000", "--regions", "20", "--cells", "5", "--background", "10", "--debris", "0"],
                       check=True, capture_output=True)
        wrong = os.path.join(self.scratch, "wrong")
        run = run_road(["--out", wrong, "--threads", "2", "--reads", reads, "--genome",
                        os.path.join(other, "genome.fa")])
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        warnings = [
            "WARNING: only 0.0 % of the read pairs are in fragments (under 10 %): the genome may not be that of "
            "the sample's species",
            "WARNING: no peaks were found: the genome may not be that of the sample's species, or the run holds "
            "too few fragments",
            "WARNING: no cells were called: the genome may not be that of the sample's species, or the run holds "
            "too few fragments"]
        self.assertEqual(run.stdout.splitlines()[-3:], warnings)
        with open(os.path.join(wrong, "results", "atac_summary.txt")) as text:
            summary = text.read().splitlines()
        self.assertEqual(summary[-3:], warnings)
        self.assertIn("  in fragments:                              0", summary)

    def test_refusals(self):
        fasta = os.path.join(self.scratch, "genome.fa")
        with open(fasta, "w") as text:
            text.write(">chr1\nACGT\n")
        not_a_reference = os.path.join(self.scratch, "Halvard_Corvane_Reference_Files")
        os.makedirs(not_a_reference)

        def reference(name, index=("amb", "ann", "bwt", "pac", "sa"), empty=(), mito="chrM\n", gtf=True):
            """A reference folder in `name` with the bwa index files of `index` (those in `empty` empty),
            mitochondrial_contigs.txt (none for None) and a GTF (when `gtf`)."""
            folder = os.path.join(self.scratch, name, "Halvard_Corvane_Reference_Files")
            os.makedirs(os.path.join(folder, "bwa-mem2_index"))
            for extension in index:
                with open(os.path.join(folder, "bwa-mem2_index", "genome.fa." + extension), "w") as text:
                    text.write("" if extension in empty else "x")
            if mito is not None:
                with open(os.path.join(folder, "mitochondrial_contigs.txt"), "w") as text:
                    text.write(mito)
            if gtf:
                with open(os.path.join(folder, "genes.gtf"), "w") as text:
                    text.write('chr1\tsim\texon\t1\t4\t.\t+\t.\tgene_id "G1";\n')
            return folder
        without_gtf = reference("no-gtf", gtf=False)
        # Everything the checks look at, with a genome without mitochondrial contigs: the run goes on to
        # the lane check, which refuses the FASTA given as lanes.
        complete = reference("complete", mito="")
        without_bwt = reference("no-bwt", index=("amb", "ann", "pac", "sa"))
        empty_index = reference("empty-index", index=())
        empty_sa = reference("empty-sa", empty=("sa",))
        two_indexes = reference("two-indexes")
        open(os.path.join(two_indexes, "bwa-mem2_index", "other.fa.ann"), "w").close()
        without_mito = reference("no-mito", mito=None)
        broken = os.path.join(self.scratch, "line\nbreak")
        os.makedirs(broken)
        broken_reference = shutil.move(reference("whole"), broken)
        def refused_index_file(folder, name, problem):
            return "--reference %s: the bwa index file bwa-mem2_index/%s is %s" % (folder, name, problem)
        cases = [
            ("unknown assay", ["--assay", "RNA"], 2, "unknown assay 'RNA'"),
            ("gtf alone", ["--reads", fasta, "--gtf", fasta], 2, "--gtf goes with --genome"),
            ("reads alone", ["--reads", fasta], 2, "--reads needs --genome"),
            ("no index", ["--reads", fasta, "--reference", not_a_reference], 1, "holding bwa-mem2_index"),
            ("no GTF", ["--reads", fasta, "--reference", without_gtf], 1,
             "--reference " + without_gtf + " must hold exactly one .gtf file"),
            ("missing lane", ["--reads", "/nonexistent/R1.fastq.gz", "--genome", fasta], 1,
             "input file not found: /nonexistent/R1.fastq.gz"),
            ("bad run name", ["--run-name", "-x"], 2, "run name '-x' is not usable"),
            ("complete reference", ["--reads", fasta, "--reference", complete], 1, "the FASTQ lanes were refused"),
            ("index without .bwt", ["--reads", fasta, "--reference", without_bwt], 1,
             refused_index_file(without_bwt, "genome.fa.bwt", "missing")),
            ("empty index folder", ["--reads", fasta, "--reference", empty_index], 1,
             "--reference %s: bwa-mem2_index holds no bwa index (no file ending in .ann)" % empty_index),
            ("empty index file", ["--reads", fasta, "--reference", empty_sa], 1,
             refused_index_file(empty_sa, "genome.fa.sa", "empty")),
            ("two indexes", ["--reads", fasta, "--reference", two_indexes], 1,
             "bwa-mem2_index holds more than one bwa index (genome.fa.ann other.fa.ann); keep one"),
            ("no mitochondrial contigs", ["--reads", fasta, "--reference", without_mito], 1,
             "--reference %s: its mitochondrial_contigs.txt is missing" % without_mito),
            ("line break in the reference", ["--reads", fasta, "--reference", broken_reference], 2,
             "--reference holds a line break; name the folder without one"),
            ("line break in the output folder", [], 2, "--out holds a line break; name the folder without one"),
        ]
        for label, args, status, message in cases:
            out = os.path.join(self.scratch, "out-" + label.replace(" ", "-"))
            if label == "line break in the output folder":
                out = os.path.join(self.scratch, "o\nx")
            run = run_road(args + ["--out", out])
            self.assertEqual(run.returncode, status, label + ": " + run.stderr)
            self.assertIn(message, run.stderr, label)
            self.assertFalse(os.path.exists(out), label + ": the output folder was created")
        run = run_road(["--help"])
        self.assertEqual(run.returncode, 0)
        self.assertIn("--gtf GTF", run.stdout)

    def test_shared_machinery(self):
        """The road runs under the main job's machinery: --write-job-only, a reference that cannot
        be built leaves --out as it was, and a failed step ends with its own error output, its log
        kept, no results published and the folder locked no more."""
        job_only = os.path.join(self.scratch, "job-only")
        run = run_road(["--out", job_only, "--threads", "2", "--write-job-only"])
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertIn("workflows/atac.cwl", run.stdout)
        self.assertEqual(sorted(os.listdir(job_only)), [".scripts-run.lock", "input", "job.json", "reference"])
        with open(os.path.join(job_only, "job.json")) as text:
            job = json.load(text)
        self.assertTrue(os.path.isdir(os.path.join(job["reference"]["path"], "bwa-mem2_index")))
        self.assertTrue(all(os.path.isfile(read["path"]) for read in job["reads"]))

        reads = ",".join(sorted(glob.glob(os.path.join(job_only, "input", "fastq", "*.fastq.gz"))))
        genome = os.path.join(job_only, "input", "genome.fa")
        def failing(name):
            """A folder of this build's programs where `name` fails."""
            folder = os.path.join(self.scratch, "bin-" + name)
            os.makedirs(folder)
            for program in os.listdir(BIN):
                if program != name:
                    os.symlink(os.path.join(BIN, program), os.path.join(folder, program))
            with open(os.path.join(folder, name), "w") as text:
                text.write("#!/bin/sh\necho '%s failed on purpose' >&2\nexit 3\n" % name)
            os.chmod(os.path.join(folder, name), 0o755)
            return folder

        out = os.path.join(self.scratch, "new", "out")
        # The failure names the user's genome, even one staged under a safe name.
        spaced_genome = os.path.join(self.scratch, "my genome.fa")
        os.link(genome, spaced_genome)
        failing_index = failing("bwa-mem2")
        for given in (genome, spaced_genome):
            run = run_road(["--out", out, "--threads", "2", "--reads", reads, "--genome", given], failing_index)
            self.assertEqual(run.returncode, 1, run.stderr[-4000:])
            self.assertIn("bwa-mem2 failed on purpose", run.stderr)
            self.assertIn("bwa-mem2 index failed on " + given + " (above)", run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "new")), "the output folder stayed")

        # A stop while the reference is built ends the index build and the run, which says so and how
        # to start again, and removes what it made.
        marks = os.path.join(self.scratch, "marks")
        os.makedirs(marks)
        held = os.path.join(self.scratch, "bin-bwa-mem2")
        with open(os.path.join(held, "bwa-mem2"), "w") as text:
            text.write("#!/bin/sh\n[ \"$1\" = index ] && touch %s/$$ && exec sleep 600\nexec %s \"$@\"\n"
                       % (marks, os.path.join(BIN, "bwa-mem2")))
        stopped = subprocess.Popen([RUN, "--assay", "ATAC", "--out", out, "--threads", "2", "--reads", reads,
                                    "--genome", genome], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=dict(os.environ, BEADFLOW_BIN=held), start_new_session=True)
        try:
            sleeper = wait_until_marked(stopped, marks, "the index build")
            stopped.send_signal(signal.SIGTERM)
            _, stderr = stopped.communicate(timeout=60)
        finally:
            if stopped.poll() is None:
                os.killpg(stopped.pid, signal.SIGKILL)
                stopped.wait()
        self.assertEqual(stopped.returncode, 143, stderr)
        self.assertEqual(stderr.splitlines()[-2:], [
            "scripts/run: stopped by SIGTERM before the workflow started; what this run made in " + out +
            " is removed",
            "scripts/run: to start again, run the same command (--out " + out + " is left as it was)"])
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "new")), "the output folder stayed")
        self.assertFalse(os.path.exists("/proc/%d" % sleeper) and open("/proc/%d/stat" % sleeper).read().split()[2]
                         != "Z", "the index build is still running")

        # A SIGKILL while the reference is built: the guard ends the index build and removes what the
        # run made, and the same command then runs. Killed with its guard and the index build (as when
        # the machine goes down), the run leaves its lock, its input and the partial reference: the
        # same command says so, removes them and takes the folder over.
        command = ["--out", out, "--threads", "2", "--reads", reads, "--genome", genome, "--write-job-only"]
        for killed in ("the run", "the run, its guard and the index build"):
            with self.subTest(killed=killed):
                for mark in os.listdir(marks):
                    os.remove(os.path.join(marks, mark))
                with open(os.path.join(self.scratch, "killed.log"), "w") as log:
                    run = subprocess.Popen([RUN, "--assay", "ATAC"] + command, stdout=log, stderr=log,
                                           env=dict(os.environ, BEADFLOW_BIN=held), start_new_session=True)
                try:
                    sleeper = wait_until_marked(run, marks, "the index build")
                    if killed != "the run":
                        for guard in processes_in(out):
                            if "engine-group guard" in guard:
                                os.kill(int(guard.split()[0]), signal.SIGKILL)
                    run.kill()
                    run.wait(timeout=60)
                    if killed != "the run":
                        # Meanwhile the index build still holds the folder, and runs on to its end.
                        again = run_road(command)
                        self.assertEqual(again.returncode, 1, again.stderr[-4000:])
                        self.assertIn("(scripts/run pid %d on " % run.pid, again.stderr)
                        self.assertIn("was killed, and a command it started still runs to its end", again.stderr)
                        os.killpg(sleeper, signal.SIGKILL)
                finally:
                    if run.poll() is None:
                        os.killpg(run.pid, signal.SIGKILL)
                        run.wait()
                for _ in range(120):
                    if not running(sleeper) and not processes_in(out):
                        break
                    time.sleep(0.25)
                self.assertFalse(running(sleeper), "the index build is still running")
                self.assertEqual(processes_in(out), [])
                if killed == "the run":
                    self.assertFalse(os.path.exists(os.path.join(self.scratch, "new")), "the output folder stayed")
                else:
                    self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock", "input", "reference"])
                    self.assertIn(".Halvard_Corvane_Reference_Files.partial", os.listdir(os.path.join(out, "reference")))
                again = run_road(command)
                self.assertEqual(again.returncode, 0, again.stderr[-4000:])
                if killed != "the run":
                    self.assertIn("scripts/run: the output folder " + out + " was left by a run that was killed before "
                                  "its workflow started (scripts/run pid %d on " % run.pid, again.stderr)
                    self.assertIn("scripts/run:   removing " + os.path.join(out, "reference"), again.stderr)
                self.assertEqual(sorted(os.listdir(out)), [".scripts-run.lock", "input", "job.json", "reference"])
                self.assertEqual(sorted(os.listdir(os.path.join(out, "reference"))),
                                 ["Halvard_Corvane_Reference_Files", "bwa-mem2_index.log"])
                shutil.rmtree(os.path.join(self.scratch, "new"))

        # With the reference built, the failing per-cell table ends the run.
        reference = job["reference"]["path"]
        folder = failing("peaktally")
        run = run_road(["--out", out, "--threads", "2", "--reads", reads, "--reference", reference], folder)
        self.assertEqual(run.returncode, 1, run.stderr[-4000:])
        lines = run.stderr.strip().splitlines()
        self.assertIn("step tally_cells failed (exit status 3)", "\n".join(lines[-6:]))
        self.assertIn("peaktally failed on purpose", "\n".join(lines[-6:]))
        self.assertIn("to start again, remove the output folder (rm -rf -- " + out + ")", lines[-1])
        self.assertRegex(run.stdout, r"\n +label_align_and_cut +done \(\d+:\d\d\)\n")
        self.assertRegex(run.stdout, r"\n +tally_cells +FAILED")
        with open(os.path.join(out, "logs", "tally_cells.stderr.txt")) as text:
            self.assertIn("peaktally failed on purpose", text.read())
        for gone in ("results", ".results.partial", ".scratch"):
            self.assertFalse(os.path.exists(os.path.join(out, gone)), gone)
        # A new run into it is refused for the folder's content, not for a lock still held.
        run = run_road(["--out", out, "--reads", reads, "--reference", reference], folder)
        self.assertEqual(run.returncode, 1)
        self.assertIn("exists and is not empty", run.stderr)


if __name__ == "__main__":
    unittest.main()
