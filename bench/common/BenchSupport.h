#pragma once

// Helpers of the benchmarks: a scratch folder, and a program run as a child and measured (wall
// time, CPU time of all its threads and reaped children, peak resident memory).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// A fresh folder under /tmp named from `prefix`, removed with all it holds when the object goes.
struct BenchScratch {
    std::filesystem::path path;
    explicit BenchScratch(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "XXXXXX";
        if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~BenchScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    BenchScratch(const BenchScratch&) = delete;
    BenchScratch& operator=(const BenchScratch&) = delete;
};

struct ChildRun {
    double seconds = 0;
    double cpu_seconds = 0;  // user and system time of all its threads
    double peak_rss_mb = 0;
};

// Runs argv in `dir` with its standard output to /dev/null (standard error too when `quiet`);
// throws when it fails.
inline ChildRun run_child(const std::vector<std::string>& argv, const std::filesystem::path& dir, bool quiet = false) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || (quiet && dup2(null, 2) < 0) || chdir(dir.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

// Wall times of one command over interleaved rounds: the least and the median.
struct Rounds {
    std::vector<double> seconds;
    void add(double s) { seconds.push_back(s); }
    double min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        if (seconds.empty()) return 0;
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t half = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
    }
};

// The number of interleaved rounds: BENCH_ROUNDS, 3 when unset.
inline int bench_rounds() {
    const char* value = std::getenv("BENCH_ROUNDS");
    const int rounds = value ? std::atoi(value) : 3;
    return rounds > 0 ? rounds : 3;
}
