#pragma once

#include <string>

#include "omnibundle/AnnData.h"
#include "support/Value.h"

// Stages of the builder that work on one modality or on the container alone.
namespace omnibundle::stages {

// Peaks modality: the annotation TSV into uns "atac"/"peak_annotation", the sequences into var
// "peak_seq" (missing for absent peaks), the background peaks into varm "bg_peaks".
void add_peak_annotation(AnnData& peaks, const std::string& path);
void add_peak_sequences(AnnData& peaks, const std::string& path);
void add_background_peaks(AnnData& peaks, const std::string& path);

// Container uns: the run metadata with its references cut to file names ("Pipeline_Inputs"),
// the GTF tables, the escaped contig lengths and the PFM lines.
void add_run_inputs(MuData& mdata, support::Value& run_metadata);
void add_gene_annotations(MuData& mdata, const std::string& gtf_file);
void add_contig_lengths(MuData& mdata, const std::string& path);
void add_motif_pfm(MuData& mdata, const std::string& path);

}  // namespace omnibundle::stages
