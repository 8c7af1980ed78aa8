#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "TestFiles.h"

// Puts executable scripts named like the real tools first on PATH for the life of the object.
class FakeToolPath {
public:
    explicit FakeToolPath(const ScratchFolder& folder) : _bin(folder / "fakebin"), _oldPath(getenv("PATH")) {
        std::filesystem::create_directories(_bin);
        setenv("PATH", (_bin + ":" + _oldPath).c_str(), 1);
    }
    ~FakeToolPath() { setenv("PATH", _oldPath.c_str(), 1); }

    void add(const std::string& name, const std::string& body) {
        const std::string path = _bin + "/" + name;
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    const std::string& folder() const { return _bin; }

private:
    std::string _bin;
    std::string _oldPath;
};

// Shell text that finds the value after --readFilesIn in "$@".
inline const char* FAKE_STAR_READ_FILE =
    "prev=''; for a in \"$@\"; do if [ \"$prev\" = --readFilesIn ]; then in=\"$a\"; fi; prev=\"$a\"; done";
