#pragma once

#include <string>

#include "omnibundle/AnnData.h"

// Writes a multimodal container in the h5mu layout: a 512-byte userblock naming the format, the
// container's own cell and feature tables derived from its modalities (refresh), one annotated
// matrix per modality under "mod", and the unstructured maps. Datasets with values are
// compressed with deflate level 4 in chunks of about 1 MiB. The file is written under a
// temporary name and renamed onto `path` only when complete.
namespace omnibundle {

void write_h5mu(const MuData& mdata, const std::string& path);

}  // namespace omnibundle
