#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Interruption.h"

// A run writes each output under a temporary name in the output's own folder and gives the outputs
// their final names together only once the whole run has succeeded, so that a reader finds the
// complete set of outputs or none of them, also after the run was killed. What an earlier run left
// under those names stays whole until then: a run that fails or is stopped leaves it as it was, and
// one that succeeds replaces it and removes, as it publishes, the earlier outputs it does not write.

// Ending of the temporary name of an output while it is written.
inline constexpr const char* PARTIAL_SUFFIX = ".partial";

// The temporary name under which the output `name` is written.
inline std::string partialName(const std::string& name) { return name + PARTIAL_SUFFIX; }

class RunOutputs {
public:
    // The input files of the run, before any output is added: an input that has the name of an
    // output is refused (std::runtime_error names both) rather than replaced.
    explicit RunOutputs(std::vector<std::string> inputs = {}) : _inputs(std::move(inputs)) {}

    // `temporary` takes the name `finalName` when the run is published; it is removed now (left by a
    // killed run) and when the run fails or is interrupted.
    void add(const std::string& temporary, const std::string& finalName);
    // `finalName` written under its temporary name `partialName(finalName)`.
    void add(const std::string& finalName) { add(partialName(finalName), finalName); }
    // A file or folder of the run's own that is never published: removed now and when the run fails
    // or is interrupted.
    void addScratch(const std::string& path);
    // Outputs of the working folder named `before`, a number from 1 (no leading zero) and `after`, of which an earlier
    // run may have written more than this run adds: those this run does not write are removed when it is published.
    void addEarlierNumbered(const std::string& before, const std::string& after);

    // Renames every temporary that exists to its final name, in the order added, and removes the earlier
    // outputs that this run did not write, all at once for a stop signal. When a rename fails, the outputs
    // renamed so far are taken back, the earlier ones put back, and std::runtime_error names the file.
    void publish();

private:
    // Refuses an input or a folder under the name `finalName` of an output of this run.
    void checkFinalName(const std::string& finalName) const;

    std::vector<std::string> _inputs;
    interruption::PartialOutputs _partial;
    std::vector<std::pair<std::string, std::string>> _finalNames;
    std::vector<std::string> _earlierNumbered;
};
