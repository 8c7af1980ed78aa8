#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Interruption.h"

// A run writes each output under a temporary name in the output's own folder and gives the outputs
// their final names only once the whole run has succeeded, so that a reader finds the complete set
// of outputs or none of them, also after the run was killed.

// Ending of the temporary name of an output while it is written.
inline constexpr const char* PARTIAL_SUFFIX = ".partial";

// The temporary name under which the output `name` is written.
inline std::string partialName(const std::string& name) { return name + PARTIAL_SUFFIX; }

class RunOutputs {
public:
    // `temporary` takes the name `finalName` when the run is published; it is removed now (left by a
    // killed run) and when the run fails or is interrupted.
    void add(const std::string& temporary, const std::string& finalName);
    // `finalName` written under its temporary name `partialName(finalName)`.
    void add(const std::string& finalName) { add(partialName(finalName), finalName); }
    // A file or folder of the run's own that is never published: removed now and when the run fails
    // or is interrupted.
    void addScratch(const std::string& path);

    // Renames every temporary that exists to its final name, in the order added. When a rename
    // fails, the outputs published so far are removed with the temporaries and
    // std::system_error names the file.
    void publish();

private:
    interruption::PartialOutputs _partial;
    std::vector<std::pair<std::string, std::string>> _finalNames;
};
