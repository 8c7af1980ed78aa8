#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Files.h"

// A stand-in "STAR" first on the search path for the lifetime of the object. Every call records its
// arguments (one per line) in calls/<n>; `behaviour` says what the calls do:
//   ok          leave "SAindex" in the --genomeDir folder
//   fail-first  fail the first call, then behave as ok
//   fail        fail every call
//   no-saindex  succeed without leaving "SAindex"
//   real-after-fail  fail the first call, then run the installed STAR
class StubStar {
public:
    StubStar(const std::filesystem::path& folder, const std::string& behaviour) : folder_(folder) {
        std::filesystem::create_directories(folder_ / "calls");
        const std::filesystem::path script = folder_ / "STAR";
        std::ofstream(script) << "#!/bin/bash\n"
                                 "calls="
                              << (folder_ / "calls").string()
                              << "\n"
                                 "n=$(( $(ls \"$calls\" | wc -l) + 1 ))\n"
                                 "printf '%s\\n' \"$@\" > \"$calls/$n\"\n"
                                 "dir=; prev=\n"
                                 "for a in \"$@\"; do [ \"$prev\" = --genomeDir ] && dir=$a; prev=$a; done\n"
                                 "case "
                              << behaviour
                              << " in\n"
                                 "  fail) exit 1;;\n"
                                 "  no-saindex) exit 0;;\n"
                                 "  fail-first) [ $n = 1 ] && exit 1; touch \"$dir/SAindex\";;\n"
                                 "  real-after-fail) [ $n = 1 ] && exit 1; exec /usr/bin/STAR \"$@\";;\n"
                                 "  *) touch \"$dir/SAindex\";;\n"
                                 "esac\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
    }
    ~StubStar() { setenv("PATH", old_path_.c_str(), 1); }
    StubStar(const StubStar&) = delete;
    StubStar& operator=(const StubStar&) = delete;

    // The arguments of each call, in call order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        for (int n = 1; std::filesystem::exists(folder_ / "calls" / std::to_string(n)); ++n) {
            std::vector<std::string> args;
            std::ifstream in(folder_ / "calls" / std::to_string(n));
            for (std::string line; std::getline(in, line);) args.push_back(line);
            out.push_back(args);
        }
        return out;
    }

private:
    std::filesystem::path folder_;
    std::string old_path_;
};
