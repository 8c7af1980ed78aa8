"""The ATAC summary of a finished road: read pairs, fragments, peaks, cells and the fraction of
transposase sites in peaks, from the workflow's outputs; with a simulated run's truth folder, the
simulation's figures beside them and how well the called cells match the planted ones. It ends
with a WARNING line for each figure that points at a wrong reference or bead edition (under 50 %
of the read pairs with a cell label, under 10 % in fragments, no peaks, no cells).

Usage: atac_summary.py <results folder> <run name> [<truth folder>]"""

import csv
import gzip
import json
import os
import sys


def count_lines(path, opener=open):
    with opener(path, "rt") as lines:
        return sum(1 for line in lines if line.strip() and not line.startswith("#"))


def read_pairs(results, run):
    """Read pairs of the run (the FASTQ total of every library) and those with a cell label, from
    the unified metrics."""
    with open(os.path.join(results, run + "_ATAC_UnifiedMetrics.json")) as text:
        unified = json.load(text)
    return (int(unified["Sequencing_Quality"]["Combined_stats"]["Total_Reads_in_FASTQ"]),
            int(unified["Library_Quality"]["Combined_stats"]["Total_CellLabel_Reads"]))


def fragments_and_their_read_pairs(path):
    """Fragments of the fragments table and the read pairs in them (its fifth column)."""
    fragments = pairs = 0
    with gzip.open(path, "rt") as lines:
        for line in lines:
            if line.strip() and not line.startswith("#"):
                fragments += 1
                pairs += int(line.split("\t")[4])
    return fragments, pairs


def warnings_for(total, labelled, in_fragments, peaks, cells):
    """Figures that point at a wrong reference or bead edition: the run succeeds, and says so."""
    def percent(count):
        return repr(round(100.0 * count / total, 2))
    warnings = []
    if total and labelled < 0.5 * total:
        warnings.append("WARNING: only " + percent(labelled) + " % of the read pairs carry a cell label (under 50 %): "
                        "the bead edition of the lanes, or which lane is R1, R2 and the index read, may be wrong")
    if total and in_fragments < 0.1 * total:
        warnings.append("WARNING: only " + percent(in_fragments) + " % of the read pairs are in fragments (under 10 %): "
                        "the genome may not be that of the sample's species")
    if not peaks:
        warnings.append("WARNING: no peaks were found: the genome may not be that of the sample's species, "
                        "or the run holds too few fragments")
    if not cells:
        warnings.append("WARNING: no cells were called: the genome may not be that of the sample's species, "
                        "or the run holds too few fragments")
    return warnings


def main():
    results, run = sys.argv[1], sys.argv[2]
    truth = sys.argv[3] if len(sys.argv) > 3 else None
    fragments, in_fragments = fragments_and_their_read_pairs(os.path.join(results, run + "_ATAC_Fragments.bed.gz"))
    peaks = count_lines(os.path.join(results, run + "_ATAC_Peaks.bed.gz"), gzip.open)
    with open(os.path.join(results, "Cell_Label_Filtering", run + "_ATAC_Called_Cells.txt")) as lines:
        called = [line.rstrip("\n") for line in lines if line.strip()]
    sites_in_peaks = all_fragments = cell_sites = 0
    per_cell = []
    chosen = set(called)
    with open(os.path.join(results, run + "_ATAC_Cell_Table.csv")) as table:
        for label, sites, _, count in csv.reader(table):
            sites_in_peaks += int(sites)
            all_fragments += int(count)
            if label in chosen:
                cell_sites += int(sites)
                per_cell.append(int(count))
    per_cell.sort()
    cell_fragments = sum(per_cell)
    fraction = sites_in_peaks / (2 * all_fragments) if all_fragments else 0.0
    cell_fraction = cell_sites / (2 * cell_fragments) if cell_fragments else 0.0
    total, labelled = read_pairs(results, run)
    warnings = warnings_for(total, labelled, in_fragments, peaks, len(called))
    print("Read pairs:                                  {:,}".format(total))
    print("  with a cell label:                         {:,}".format(labelled))
    print("  in fragments:                              {:,}".format(in_fragments))
    print("Fragments:                                   {:,}".format(fragments))
    print("Peaks:                                       {:,}".format(peaks))
    print("Cells (called by nucleisift):                {:,}".format(len(called)))
    print("  median fragments per cell:                 {:,}".format(per_cell[len(per_cell) // 2] if per_cell else 0))
    print("Fraction of transposase sites in peaks:      {:.4f}".format(fraction))
    print("  in the cells:                              {:.4f}".format(cell_fraction))
    if truth:
        print_truth(truth, chosen)
    for warning in warnings:
        print(warning)


def print_truth(truth, chosen):
    figures = {}
    with open(os.path.join(truth, "summary.tsv")) as text:
        for line in text:
            key, value = line.rstrip("\n").split("\t")
            figures[key] = value
    with open(os.path.join(truth, "labels_truth.tsv")) as text:
        planted = {row["cell"] for row in csv.DictReader(text, delimiter="\t") if row["role"] == "cell"}
    found = len(chosen & planted)
    print()
    print("== Truth of the simulation ({})".format(truth))
    print("Read pairs:                                  {:,}".format(int(figures["read_pairs"])))
    print("Fragments:                                   {:,}".format(int(figures["fragments"])))
    print("Open regions:                                {:,}".format(int(figures["open_regions"])))
    print("Cells planted:                               {:,}".format(len(planted)))
    print("  called and planted:                        {:,} (recall {:.4f}, precision {:.4f})".format(
        found, found / len(planted) if planted else 0.0, found / len(chosen) if chosen else 0.0))
    print("Fraction of transposase sites in open regions: {}".format(figures["fraction_of_sites_in_open_regions"]))


if __name__ == "__main__":
    main()
