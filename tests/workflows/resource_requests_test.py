"""The memory the steps ask of the engine, as the engine itself evaluates their requests: the built-in
ATAC job fits a machine with 1 GiB free, and runreport's request follows its input."""

import gzip
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from cwltool.context import LoadingContext, RuntimeContext
from cwltool.load_tool import load_tool
from cwltool.workflow import default_make_tool

ROOT = os.environ["PROJECT_SOURCE_DIR"]
BIN = os.environ["PROJECT_BIN_DIR"]
TOOLS = os.path.join(ROOT, "workflows", "tools")


def located(value):
    """A job record with each file and folder named by its location, as the engine reads a job file."""
    if isinstance(value, dict):
        value = {key: located(item) for key, item in value.items()}
        if value.get("class") in ("File", "Directory") and "path" in value:
            value["location"] = "file://" + value.pop("path")
        return value
    if isinstance(value, list):
        return [located(item) for item in value]
    return value


def requested_mib(tool, job):
    """The memory (MiB) that the engine reserves for `tool` run on `job`."""
    process = load_tool(os.path.join(TOOLS, tool), LoadingContext({"construct_tool_object": default_make_tool}))
    runtime = RuntimeContext()
    return process.evalResources(process._init_job(located(job), runtime), runtime)["ram"]


def write_cell_summary(path, cells):
    """A per-cell summary in cell order, one bioproduct a cell: the rows that cost the most memory."""
    with gzip.open(path, "wt") as text:
        text.writelines("%d,Gene0,1,1,1,1,1,0\n" % (1000000 + cell) for cell in range(cells))


def sized_file(path, size):
    """A file of `size` bytes that takes no room (it holds no blocks)."""
    with open(path, "w") as text:
        text.truncate(size)
    return path


class ResourceRequests(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="requests")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_built_in_atac_job_asks_at_most_one_gibibyte(self):
        out = os.path.join(self.scratch, "job")
        run = subprocess.run([os.path.join(ROOT, "scripts", "run"), "--assay", "ATAC", "--threads", "2",
                              "--write-job-only", "--out", out], capture_output=True, text=True,
                             env=dict(os.environ, BEADFLOW_BIN=BIN), timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        with open(os.path.join(out, "job.json")) as text:
            job = json.load(text)
        self.assertLessEqual(requested_mib("genomegate.cwl", {"reference": job["reference"], "assay": "ATAC"}), 1024)
        self.assertLessEqual(requested_mib("forgedriver_atac.cwl", job), 1024)

    def test_a_human_size_atac_run_asks_for_its_peaks_with_a_margin(self):
        """30 GiB of lanes, a 5 GiB bwa index, 16 threads (files of that size without their blocks): the peak
        caller grew 49 bytes a fragment end from 1 to 8 million ends (two ends a read pair, at least 56 bytes of
        lanes a pair), about 1.75 times the lanes; half again as margin, but not a request no machine can meet."""
        lanes = []
        for name in ("L_R1.fastq.gz", "L_R2.fastq.gz", "L_I2.fastq.gz"):
            lanes.append({"class": "File", "path": sized_file(os.path.join(self.scratch, name), 10 << 30)})
        index = os.path.join(self.scratch, "reference", "bwa-mem2_index")
        os.makedirs(index)
        for suffix, size in ((".bwt", 3 << 30), (".sa", 1536 << 20), (".pac", 768 << 20)):
            sized_file(os.path.join(index, "genome.fa" + suffix), size)
        reference = {"class": "Directory", "path": os.path.dirname(index)}
        lanes_mib = 30 << 10
        asked = requested_mib("forgedriver_atac.cwl",
                              {"reads": lanes, "reference": reference, "run_name": "R", "threads": 16})
        self.assertGreaterEqual(asked, 1.5 * 1.75 * lanes_mib)
        self.assertLessEqual(asked, 4 * lanes_mib)

    def test_runreport_asks_for_what_its_input_holds(self):
        small, large = os.path.join(self.scratch, "small.csv.gz"), os.path.join(self.scratch, "large.csv.gz")
        write_cell_summary(small, 1000)
        write_cell_summary(large, 400000)
        others = {}
        for name in ("quality_metrics", "seq_metrics", "saturation"):
            others[name] = {"class": "File", "path": os.path.join(self.scratch, name)}
            open(others[name]["path"], "w").close()
        for tool, extra in (("runreport_cells.cwl", {}), ("runreport_summary.cwl", dict(others, main_outputs=[]))):
            def request(path):
                return requested_mib(tool, dict(extra, cell_summaries=[{"class": "File", "path": path}]))
            # Measured: up to 48 times the compressed summaries, for rows such as these.
            grown = request(large) - request(small)
            self.assertGreaterEqual(grown, 48 * (os.path.getsize(large) - os.path.getsize(small)) / 1048576, tool)


if __name__ == "__main__":
    unittest.main()
