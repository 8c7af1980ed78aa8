#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Runs a command with one folder on a small memory file system of its own, so that writes into
// that folder fail with "No space left on device" once `bytes` are used. The file system is
// mounted in a private mount namespace and disappears with the command; what the command left in
// the folder is listed, one name a line, into `listingPath` (outside the folder) before it goes.
namespace small_disk {

inline std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// The argv that runs `command` with `folder` (which must exist) on a file system of `bytes`.
inline std::vector<std::string> command(const std::string& folder, std::size_t bytes, const std::string& listingPath,
                                        const std::vector<std::string>& command) {
    const std::string script =
        "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " + quoted(folder) +
        " || exit 125; \"$@\"; status=$?; ls -A " + quoted(folder) + " > " + quoted(listingPath) + "; exit $status";
    std::vector<std::string> argv = {"unshare", geteuid() == 0 ? "-m" : "-rm", "--propagation", "private",
                                     "--", "sh", "-c", script, "small-disk"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// Whether this machine lets a test mount its own small file system (it needs mount namespaces).
inline bool available() {
    static const bool canMount = [] {
        const std::string probe = std::string(geteuid() == 0 ? "unshare -m" : "unshare -rm") +
                                  " --propagation private -- sh -c 'mount -t tmpfs -o size=4096 tmpfs /mnt"
                                  " || mount -t tmpfs -o size=4096 tmpfs /tmp' >/dev/null 2>&1";
        return std::system(probe.c_str()) == 0;
    }();
    return canMount;
}

}  // namespace small_disk
