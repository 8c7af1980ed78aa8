#pragma once

#include <functional>
#include <string>
#include <vector>

namespace publication {

// Outputs published together: all of them get their final names, or none does and an earlier run's
// files under those names stay as they were. Each output is renamed onto its name through rename()
// (also by a file writer that commits through active() on the thread while this object lives), which
// keeps the file it replaces aside; complete() drops what was kept aside. Unless complete() is called (a later output
// failed), the destructor removes the outputs published so far and puts back the files they replaced. An earlier run
// may have written outputs that this run does not (a run on other data takes another path): under the names given to
// may_write(), complete() removes what this run did not publish, and logs each through the program's logger, so that
// the names hold this run's outputs alone.
class PublishedTogether {
public:
    // `log_info` writes a message of the program at INFO level.
    explicit PublishedTogether(std::function<void(const std::string&)> log_info);
    ~PublishedTogether();
    PublishedTogether(const PublishedTogether&) = delete;
    PublishedTogether& operator=(const PublishedTogether&) = delete;

    // Throws std::runtime_error naming both when `temporary` cannot replace what is at `path` (a folder
    // in the way, or any entry in the way of a folder): to be checked for every output before the first
    // is renamed.
    static void check_replaceable(const std::string& temporary, const std::string& path);
    // Renames `temporary` onto `path`, keeping the file that was there aside; throws std::runtime_error
    // naming both, with nothing renamed, when it cannot.
    void rename(const std::string& temporary, const std::string& path);
    // An output given its name by other means: removed again unless complete() is called.
    void add(const std::string& path);
    // Every name the program may publish under, whether or not this run writes it.
    void may_write(std::vector<std::string> paths);
    // Removes what an earlier run left under a name given to may_write() that this run did not publish
    // (throwing std::runtime_error, with nothing published, when a folder stands under such a name), and
    // makes the publication final.
    void complete();

    // The object of this thread that a file writer's commit publishes through, or none.
    static PublishedTogether* active();

private:
    struct Published {
        std::string path;
        std::string kept;      // the replaced file under a name of its own, or empty when there was none
        bool retired = false;  // an earlier output that this run did not write: only `kept` holds it
    };
    void retire_earlier_outputs();

    std::function<void(const std::string&)> log_info_;
    std::vector<Published> published_;
    std::vector<std::string> may_write_;
    PublishedTogether* outer_;
    bool complete_ = false;
};

}  // namespace publication
