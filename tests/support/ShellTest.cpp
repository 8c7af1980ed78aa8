#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "LogCapture.h"
#include "ScratchFolder.h"
#include "support/Shell.h"

using namespace support;
using namespace support::shell;

TEST(Shell, ExitStatusesAndStartFailures) {
    EXPECT_NO_THROW(shell_command_log_stderr(std::vector<std::string>{"true"}));
    try {
        shell_command_log_stderr(std::vector<std::string>{"sh", "-c", "exit 3"});
        FAIL();
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.returncode(), 3);
        EXPECT_EQ(e.cmd(), "sh -c 'exit 3'");
    }
    try {
        shell_command_log_stderr(std::string("kill -KILL $$"));
        FAIL();
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.returncode(), -SIGKILL);
    }
    EXPECT_THROW(shell_command_log_stderr(std::vector<std::string>{"no-such-program-here"}), CommandStartError);
    // A missing program inside shell text is a failed run (status 127), not a start failure.
    try {
        shell_command_log_stderr(std::string("no-such-program-here"));
        FAIL();
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.returncode(), 127);
    }
}

TEST(Shell, PipelinesFailWhenAnyStageFails) {
    EXPECT_THROW(shell_command_log_stderr(std::string("false | cat")), CalledProcessError);
    EXPECT_NO_THROW(shell_command_log_stderr(std::string("echo a | cat > /dev/null")));
}

TEST(Shell, StandardErrorIsLoggedAndOutputCaptured) {
    LogCapture capture;
    RunOptions out;
    out.out_return = true;
    auto lines = shell_command_log_stderr(std::string("printf 'a\\tb\\nc\\n'; echo oops >&2; printf last"), out);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\tb", "c", "last"}));
    out.keep_line_ends = true;
    lines = shell_command_log_stderr(std::vector<std::string>{"printf", "x\\ny\\n"}, out);
    EXPECT_EQ(lines, (std::vector<std::string>{"x\n", "y\n"}));
    EXPECT_NE(capture.text().find("INFO - oops"), std::string::npos) << capture.text();
}

TEST(Shell, QuotingKeepsPlainNamesAndProtectsAwkwardOnes) {
    EXPECT_EQ(shell_quote("run_1.bam"), "run_1.bam");
    EXPECT_EQ(shell_quote("a/b-c:d,e=f+g@h%i"), "a/b-c:d,e=f+g@h%i");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("it's here"), "'it'\"'\"'s here'");
    const std::vector<std::string> awkward = {"a b", "x;rm -rf /", "$(echo hi)", "it's", "*", "", "é"};
    for (const auto& word : awkward) {
        RunOptions out;
        out.out_return = true;
        auto lines = shell_command_log_stderr("printf '%s\\n' " + shell_quote(word), out);
        ASSERT_EQ(lines.size(), 1u) << word;
        EXPECT_EQ(lines[0], word);
    }
}

TEST(Shell, BackgroundProcessIsPolledAndItsErrorKept) {
    auto proc = start_background(std::string("echo warned >&2; sleep 0.3; exit 4"));
    EXPECT_FALSE(proc.poll().has_value());
    EXPECT_EQ(getpgid(proc.pid()), proc.pid());
    EXPECT_EQ(proc.args(), "echo warned >&2; sleep 0.3; exit 4");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!proc.poll() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(proc.poll(), 4);
    EXPECT_EQ(proc.stderr_lines(), (std::vector<std::string>{"warned"}));
}

TEST(Shell, BackgroundGroupIsStoppedAsAWhole) {
    auto proc = start_background(std::string("sleep 30 | sleep 30"));
    proc.send_signal(SIGTERM);
    const int status = proc.wait();
    EXPECT_TRUE(status == -SIGTERM || status == 128 + SIGTERM) << status;
    // Nothing of the group is left once the orphaned stages have been reaped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(-proc.pid(), 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::kill(-proc.pid(), 0), -1);
}

TEST(Shell, AGroupCommandEndsAsItsCommandEnds) {
    RunOptions as_group;
    as_group.out_return = true;
    EXPECT_EQ(shell_command_log_stderr(std::string("echo out; echo err >&2 | cat"), as_group),
              std::vector<std::string>{"out"});
    for (const auto& [text, status] : std::vector<std::pair<std::string, int>>{
             {"exit 3", 3}, {"true | false", 1}, {"kill -HUP $$", -SIGHUP}, {"no-such-program-here", 127}}) {
        try {
            shell_command_log_stderr(text, as_group);
            ADD_FAILURE() << text;
        } catch (const CalledProcessError& e) {
            EXPECT_EQ(e.returncode(), status) << text;
        }
    }
}

// A descriptor that the starter holds open without close-on-exec (a shell's "<(...)" given as /dev/fd/N) reaches the
// command, in a group of its own as without one.
TEST(Shell, ACommandReadsTheDescriptorsItsStarterPassesOn) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "passed on\n", 10), 10);
    ::close(ends[1]);
    RunOptions options;
    options.out_return = true;
    std::vector<std::string> out;
    EXPECT_NO_THROW(
        out = shell_command_log_stderr(std::vector<std::string>{"cat", "/dev/fd/" + std::to_string(ends[0])}, options));
    EXPECT_EQ(out, std::vector<std::string>{"passed on"});
    ::close(ends[0]);
}

// A stop signal sent to a group command ends every stage, one that ignores it too, and removes the command's
// partial outputs.
TEST(Shell, AStoppedGroupCommandLeavesNoStageAndNoPartialOutput) {
    const std::string partial = scratch_path("shell", "partial.out");
    const std::string group_file = scratch_path("shell", "group.txt");
    std::remove(group_file.c_str());
    RunOptions as_group;
    as_group.partial_outputs = {partial};
    // The group is announced only once the stage that ignores SIGTERM has set itself up, so that the stop always
    // finds it there.
    const std::string text = "cut -d' ' -f5 /proc/$$/stat > " + shell_quote(group_file + ".tmp") + " && : > " +
                             shell_quote(partial) + " && sleep 30 | (trap '' TERM; mv " +
                             shell_quote(group_file + ".tmp") + " " + shell_quote(group_file) + " && sleep 30)";
    int returncode = 0;
    std::thread runner([&] {
        try {
            shell_command_log_stderr(text, as_group);
        } catch (const CalledProcessError& e) {
            returncode = e.returncode();
        }
    });
    const auto started = std::chrono::steady_clock::now();
    while (!std::ifstream(group_file) && std::chrono::steady_clock::now() < started + std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t group = 0;
    std::ifstream(group_file) >> group;
    ASSERT_GT(group, 0);
    ASSERT_GT(foreground_child(), 0);
    ::kill(-foreground_child(), SIGTERM);
    runner.join();
    EXPECT_EQ(returncode, -SIGTERM);
    EXPECT_EQ(::kill(-group, 0), -1) << "a stage outlived the stop";
    EXPECT_FALSE(std::ifstream(partial)) << "the partial output is left";
}

namespace {

// A process that no longer runs (gone, or a zombie nobody has reaped yet) within ten seconds.
bool ends_within_seconds(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        if (text.empty() || text.find(") Z") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    return false;
}

pid_t pid_in(const std::string& path) {
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

}  // namespace

// What a command starts as its own child (a script that does not exec its work) ends with the command: when the
// process that started it is killed or stopped, and when a stop signal is sent to the command, which then ends
// without waiting for that work.
TEST(Shell, WhatACommandStartsEndsWithItsStarterAndWithAStopOfTheCommand) {
    const std::string work_file = scratch_path("shell", "work.pid");
    const std::string text = "sleep 30 & echo $! > " + shell_quote(work_file + ".tmp") + " && mv " +
                             shell_quote(work_file + ".tmp") + " " + shell_quote(work_file) + "; wait";
    const auto await_work = [&]() {
        for (int i = 0; i < 1000 && pid_in(work_file) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid_in(work_file);
    };
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(std::string("starter ended by ") + strsignal(signal));
        std::remove(work_file.c_str());
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            try {
                shell_command_log_stderr(text);
            } catch (...) {
            }
            _exit(0);
        }
        const pid_t work = await_work();
        ASSERT_GT(work, 0);
        ::kill(starter, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(starter, &status, 0), starter);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(ends_within_seconds(work)) << "the work outlived its starter";
    }
    SCOPED_TRACE("stop sent to the command");
    std::remove(work_file.c_str());
    int returncode = 0;
    std::thread runner([&] {
        try {
            shell_command_log_stderr(text);
        } catch (const CalledProcessError& e) {
            returncode = e.returncode();
        }
    });
    const pid_t work = await_work();
    for (int i = 0; i < 1000 && foreground_child() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t command = foreground_child();
    const auto stopped = std::chrono::steady_clock::now();
    if (command > 0) ::kill(-command, SIGTERM);
    runner.join();
    ASSERT_GT(work, 0);
    ASSERT_GT(command, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_EQ(returncode, -SIGTERM);
    EXPECT_TRUE(ends_within_seconds(work)) << "the work outlived the stopped command";
}

namespace {

std::string file_text(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// A command started by a step run from a terminal, in a background group of that terminal: its status (as the
// captured form gives it) and what it wrote to its standard error.
struct TerminalCase {
    const char* name;
    std::string text;
    int status;
    std::string err;
};
const std::vector<TerminalCase> terminal_cases = {
    {"reads a line from its standard input", "read -r line; echo \"read '$line'\" >&2", 0, "read ''\n"},
    {"writes to the terminal", "echo written > /dev/tty", 0, ""},
    {"changes the terminal's settings", "stty -F /dev/tty -echo && stty -F /dev/tty echo", 0, ""},
    {"reads the terminal with SIGTTIN set back to its default",
     "exec perl -e '$SIG{TTIN} = \"DEFAULT\"; open(my $tty, \"<\", \"/dev/tty\") or die; <$tty>'", 128 + SIGTTIN,
     "bash: stopped by the terminal (SIGTTIN"},
    {"writes to the terminal with SIGTTOU set back to its default",
     "exec perl -e '$SIG{TTOU} = \"DEFAULT\"; open(my $tty, \">\", \"/dev/tty\") or die; print $tty \"written\\n\"'",
     128 + SIGTTOU, "bash: stopped by the terminal (SIGTTOU"},
};

}  // namespace

// A step run from a terminal with `stty tostop` (under a pseudo-terminal) starts commands that read their standard
// input, write to the terminal and change its settings: none of them stops. One that sets the terminal's stop
// signals back to their default and is stopped all the same is ended, with a message, instead of waiting for ever.
TEST(Shell, ACommandRunFromATerminalNeverStops) {
    if (const char* index = std::getenv("SHELL_TEST_TERMINAL_CASE")) {  // the step, on the terminal
        const CapturedRun run = run_captured({"bash", "-c", terminal_cases.at(std::stoul(index)).text});
        std::ofstream(std::getenv("SHELL_TEST_RESULT")) << run.returncode << "\n" << run.err;
        return;
    }
    if (std::system("command -v script > /dev/null") != 0) GTEST_SKIP() << "no script to make a pseudo-terminal";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (std::size_t index = 0; index < terminal_cases.size(); ++index) {
        const TerminalCase& c = terminal_cases[index];
        SCOPED_TRACE(c.name);
        const std::string result = scratch_path("shell", "terminal" + std::to_string(index));
        const std::string step = "stty tostop && SHELL_TEST_TERMINAL_CASE=" + std::to_string(index) +
                                 " SHELL_TEST_RESULT=" + shell_quote(result) + " " + shell_quote(self) +
                                 " --gtest_filter=Shell.ACommandRunFromATerminalNeverStops";
        const int status = std::system(
            ("timeout 60 script -qec " + single_quote(step) + " /dev/null < /dev/null > /dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 124) << "still stopped after a minute";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::istringstream got(file_text(result));
        int returncode = -1;
        got >> returncode;
        got.ignore(1);
        EXPECT_EQ(returncode, c.status);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}).substr(0, c.err.size()), c.err);
    }
}

namespace {

volatile sig_atomic_t stops_received = 0;
void count_stop(int) { stops_received = stops_received + 1; }

// The command of the test below (this program run again): counts the SIGTERMs it receives, says it is ready once it
// counts them, and after the first waits half a second for a second one, writes the count and exits 0.
[[noreturn]] void count_stops_and_exit(const std::string& ready, const std::string& count) {
    struct sigaction counting {};
    counting.sa_handler = count_stop;
    sigemptyset(&counting.sa_mask);
    ::sigaction(SIGTERM, &counting, nullptr);
    sigset_t term, unblocked;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &unblocked);
    std::ofstream{ready};
    while (stops_received == 0) ::sigsuspend(&unblocked);
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    struct timespec rest = {0, 500 * 1000 * 1000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    std::ofstream(count) << stops_received << "\n";
    _exit(0);
}

}  // namespace

// A command that handles a stop and exits 0 receives the stop once, whoever sends it: the starter to the command's
// group (as send_signal does), or another process to the command's keeper alone (a person's kill of its pid). The
// caller learns that it exited 0.
TEST(Shell, AStopReachesTheCommandOnceAndTheCallerLearnsHowItEnded) {
    const char* ready_file = std::getenv("SHELL_TEST_READY");
    if (ready_file != nullptr) count_stops_and_exit(ready_file, std::getenv("SHELL_TEST_COUNT"));
    const std::string ready = scratch_path("shell", "stop.ready");
    const std::string count = scratch_path("shell", "stop.count");
    const std::vector<std::string> command_line = {
        "env", "SHELL_TEST_READY=" + ready, "SHELL_TEST_COUNT=" + count,
        std::filesystem::read_symlink("/proc/self/exe").string(),
        "--gtest_filter=Shell.AStopReachesTheCommandOnceAndTheCallerLearnsHowItEnded"};
    const std::vector<std::pair<const char*, std::function<void(BackgroundProcess&)>>> senders = {
        {"the starter, to the group", [](BackgroundProcess& command) { command.send_signal(SIGTERM); }},
        {"another process, to the keeper alone",
         [](BackgroundProcess& command) {
             const pid_t sender = ::fork();
             if (sender == 0) _exit(::kill(command.pid(), SIGTERM) == 0 ? 0 : 1);
             int status = 0;
             ::waitpid(sender, &status, 0);
         }},
    };
    for (const auto& [name, send] : senders) {
        SCOPED_TRACE(name);
        std::remove(ready.c_str());
        std::remove(count.c_str());
        auto command = start_background(command_line);
        for (int i = 0; i < 3000 && !std::ifstream(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::ifstream(ready)) << "the command did not start";
        send(command);
        EXPECT_EQ(command.wait(), 0);
        EXPECT_EQ(file_text(count), "1\n");
    }
}

TEST(Shell, AMovedFromHandleReapsNoOtherChild) {
    auto other = start_background(std::string("exit 5"));
    auto moved = start_background(std::string("exit 0"));
    auto owner = std::move(moved);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both have ended
    EXPECT_THROW(moved.wait(), std::logic_error);
    EXPECT_EQ(other.wait(), 5);
    EXPECT_EQ(owner.wait(), 0);
}

TEST(Shell, ADroppedHandleStopsAndReapsItsChild) {
    for (const char* text : {"sleep 30", "trap '' TERM; sleep 30"}) {
        pid_t pid;
        const auto start = std::chrono::steady_clock::now();
        {
            auto proc = start_background(std::string(text));
            pid = proc.pid();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trap is set
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << text;
        EXPECT_EQ(::kill(pid, 0), -1) << text;  // reaped: not even a zombie is left
        EXPECT_EQ(errno, ESRCH) << text;
    }
}

TEST(Shell, TailNeverThrows) {
    const std::string path = ::testing::TempDir() + "/tail.txt";
    {
        std::ofstream out(path);
        for (int i = 1; i <= 5; ++i) out << "line " << i << "\n";
    }
    EXPECT_EQ(tail(2, path), "line 4\nline 5\n");
    EXPECT_EQ(tail(10, path).substr(0, 7), "line 1\n");
    EXPECT_NE(tail(3, path + ".missing").find("could not read"), std::string::npos);
    std::remove(path.c_str());
}

TEST(Shell, CapturedRunKeepsBothStreamsAndReturnsTheStatus) {
    const CapturedRun run = run_captured({"sh", "-c", "printf out; printf 'e1\\n\\ne2\\n' >&2; exit 4"});
    EXPECT_EQ(run.returncode, 4);
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.err, "e1\n\ne2\n");
    EXPECT_EQ(run_captured({"sh", "-c", "kill -ILL $$"}).returncode, -SIGILL);
    EXPECT_THROW(run_captured({"no-such-program-here"}), CommandStartError);
}

TEST(Shell, ShellWordsHonourQuotesWithoutExpansion) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {" -K 4000000", {"-K", "4000000"}},
        {"", {}},
        {"-R '@RG\\tID:x' -v 1", {"-R", "@RG\\tID:x", "-v", "1"}},
        {"\"a b\" c\\ d", {"a b", "c d"}},
        {"$HOME `id` $(id) *", {"$HOME", "`id`", "$(id)", "*"}},
        {"\"say \\\"hi\\\" \\$x\"", {"say \"hi\" $x"}},
        {"''", {""}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(split_shell_words(text), words) << text;
    for (const std::string bad : {"'open", "\"open", "trailing\\"})
        EXPECT_THROW(split_shell_words(bad), std::invalid_argument) << bad;
}
