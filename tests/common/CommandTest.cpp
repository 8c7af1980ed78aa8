#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Command.h"
#include "ScratchDirectory.h"
#include "TiedChild.h"

namespace {

// Starts the chain and collects every process of it; the exit codes in chain order.
std::vector<int> runChain(Command& command) {
    EXPECT_EQ(command._execute(), 0);
    std::vector<int> codes;
    for (Command* c = &command; c != nullptr; c = c->getNextCommand()) codes.push_back(c->_wait());
    return codes;
}

}  // namespace

TEST(Command, PipedChainWritesThroughEveryStage) {
    ScratchDirectory scratch;
    Command printf("printf");
    printf.addArguments({"x\\ny\\n"});
    Command tr("tr");
    tr.addArguments({"a-z", "A-Z"});
    Command cat("/bin/cat");
    cat.logStdout("out");
    tr.pipeTo(cat);
    printf.pipeTo(tr);

    EXPECT_EQ(runChain(printf), (std::vector<int>{0, 0, 0}));
    const Command* last = printf.getNextCommand()->getNextCommand();
    // Log files are named after the program's base name, so a program path works.
    EXPECT_TRUE(isStampedLogName(last->getStdoutLogPath(), "out_cat_", ".stdout.log")) << last->getStdoutLogPath();
    EXPECT_EQ(readWholeFile(last->getStdoutLogPath()), "X\nY\n");
    EXPECT_EQ(printf.getPid(), -1);
}

TEST(Command, ArgumentListsPastOneHundredTwentyEightSlots) {
    ScratchDirectory scratch;
    for (size_t count : {126u, 127u, 128u, 300u}) {
        Command command("printf");
        command.addArguments({"%s\\n"});
        std::string expected;
        for (size_t i = 1; i < count; ++i) {
            command.addArguments({std::to_string(i)});
            expected += std::to_string(i) + "\n";
        }
        command.logStdout("n" + std::to_string(count));
        EXPECT_EQ(runChain(command), std::vector<int>{0});
        EXPECT_EQ(command.getArguments().size(), count + 1);
        EXPECT_EQ(readWholeFile(command.getStdoutLogPath()), expected) << count;
    }
}

TEST(Command, MissingProgramFailsToStartWithItsMessageInTheLog) {
    ScratchDirectory scratch;
    for (bool ownProcessGroup : {false, true}) {
        Command command("no-such-program-here");
        if (ownProcessGroup) command.startInOwnProcessGroup();
        command.logStderr(ownProcessGroup ? "own" : "");
        EXPECT_EQ(command._execute(), -ENOENT) << ownProcessGroup;
        EXPECT_EQ(command.getPid(), -1);
        EXPECT_EQ(readWholeFile(command.getStderrLogPath()),
                  "execv(p) failed to execute no-such-program-here: No such file or directory\n");
    }

    // A missing stage behind a running one: the started head is stopped and collected, under a keeper of its own
    // or, started by a worker that leads its own process group, with none.
    const auto stopsTheHead = [] {
        Command head("sleep");
        head.addArguments({"30"});
        head.pipeTo(Command("/no/such/program"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(head._execute(), -ENOENT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "execv(p) failed to execute /no/such/program: No such file or directory\n");
        EXPECT_EQ(head.getPid(), -1);
        return head.getExitCode();
    };
    EXPECT_EQ(stopsTheHead(), 128 + SIGTERM);
    const pid_t worker = fork();
    if (worker == 0) {
        setpgid(0, 0);
        tied_child::startChildrenInThisGroup();
        _exit(stopsTheHead());
    }
    int status = 0;
    ASSERT_EQ(waitpid(worker, &status, 0), worker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "in the worker: " << status;
}

TEST(Command, UnopenableLogFileStartsNothing) {
    Command command("true");
    command.logStderr("/no-such-directory/x");
    testing::internal::CaptureStderr();
    EXPECT_LT(command._execute(), 0);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.rfind("Failed to open stderr log file: /no-such-directory/x_true_", 0), 0u) << message;
    EXPECT_EQ(command.getPid(), -1);
}

// The child of a killed parent ends within seconds (adopted and reaped by init, or a zombie no more alive).
static void expectChildGoneAfterItsParentWasKilled(pid_t child) {
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
        gone = kill(child, 0) != 0;
        if (!gone) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string text;
            std::getline(stat, text);
            gone = text.empty() || text.find(") Z") != std::string::npos;
        }
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!gone) kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the child outlived its killed parent";
}

// A child runs in the process group whose id is the pid Command holds, and dies with its parent, even
// when the parent is killed, with no helper program between them (a failing stand-in "setpriv" is not run).
TEST(Command, OwnProcessGroupChildLeadsItsGroupAndDiesWithItsParent) {
    ScratchDirectory scratch;
    {
        std::ofstream standIn("setpriv");
        standIn << "#!/bin/sh\nexit 9\n";
    }
    std::filesystem::permissions("setpriv", std::filesystem::perms::owner_all);
    const std::string previousPath = getenv("PATH");
    setenv("PATH", (scratch.path.string() + ":" + previousPath).c_str(), 1);
    Command leader("sh");
    leader.addArguments({"-c", "cut -d' ' -f5 /proc/$$/stat > group.txt"});
    leader.startInOwnProcessGroup();
    ASSERT_EQ(leader._execute(), 0);
    const pid_t group = leader.getPid();
    EXPECT_EQ(leader._wait(), 0);
    EXPECT_EQ(std::stoi(readWholeFile("group.txt")), group);

    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {  // a parent that starts a long child, notes its pid and is killed
        Command child("sh");
        child.addArguments({"-c", "echo $$ > child.pid.tmp && mv child.pid.tmp child.pid && exec sleep 300"});
        child.startInOwnProcessGroup();
        if (child._execute() != 0) _exit(1);
        for (int i = 0; i < 2000 && !std::filesystem::exists("child.pid"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!std::filesystem::exists("child.pid")) _exit(1);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    setenv("PATH", previousPath.c_str(), 1);
    ASSERT_TRUE(WIFSIGNALED(status));
    expectChildGoneAfterItsParentWasKilled(std::stoi(readWholeFile("child.pid")));
}

// Every child dies with its parent, even when the parent is killed, in a process group of its own or
// not (see above for one started by the thread that lives on), and also when the thread that started it
// has ended long before (the kernel ties the parent-death
// signal to that thread): it lives while the parent lives.
TEST(Command, EveryChildDiesWithItsKilledParentAndOutlivesTheThreadThatStartedIt) {
    // The run of this program that acts as the parent works in the folder of the run that started it.
    std::optional<ScratchDirectory> scratch;
    if (getenv("COMMAND_TEST_PARENT") == nullptr) scratch.emplace();
    const struct {
        const char* name;
        bool ownProcessGroup;
        bool fromEndedThread;
    } cases[] = {
        {"plain", false, false},
        {"plain_from_ended_thread", false, true},
        {"own_group_from_ended_thread", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pidFile = std::string(c.name) + ".pid";
        // The parent is a new run of this program: a process forked without exec ties its children to
        // the thread that starts them.
        if (getenv("COMMAND_TEST_PARENT") != nullptr && std::string(getenv("COMMAND_TEST_PARENT")) != c.name) continue;
        const pid_t parent = getenv("COMMAND_TEST_PARENT") != nullptr ? 0 : fork();
        ASSERT_GE(parent, 0);
        if (parent == 0 && getenv("COMMAND_TEST_PARENT") == nullptr) {
            setenv("COMMAND_TEST_PARENT", c.name, 1);
            const std::string filter =
                "--gtest_filter=Command.EveryChildDiesWithItsKilledParentAndOutlivesTheThreadThatStartedIt";
            execl("/proc/self/exe", "common_tests", filter.c_str(), static_cast<char*>(nullptr));
            _exit(3);
        }
        if (parent == 0) {  // a parent that starts a long child, notes its pid and is killed
            Command child("sh");
            child.addArguments(
                {"-c", "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile + " && exec sleep 300"});
            if (c.ownProcessGroup) child.startInOwnProcessGroup();
            int started = -1;
            if (c.fromEndedThread) {
                std::thread([&] { started = child._execute(); }).join();
            } else {
                started = child._execute();
            }
            if (started != 0) _exit(1);
            for (int i = 0; i < 2000 && !std::filesystem::exists(pidFile); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!std::filesystem::exists(pidFile)) _exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (waitpid(child.getPid(), nullptr, WNOHANG) != 0) _exit(2);  // ended with the thread
            kill(getpid(), SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(parent, &status, 0), parent);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        expectChildGoneAfterItsParentWasKilled(std::stoi(readWholeFile(pidFile)));
    }
}

// What a child starts as its own child (a script that does not exec its work, as a dispatcher of builds does)
// ends too when the parent is killed or stopped, and the parent's end waits for none of it.
TEST(Command, WhatAChildStartsEndsWithTheParent) {
    ScratchDirectory scratch;
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove("work.pid");
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {  // a parent that starts the script and waits for it
            Command script("bash");
            script.addArguments({"-c", "sleep 300 & echo $! > work.pid.tmp && mv work.pid.tmp work.pid; wait"});
            script.logStderr("script");
            _exit(script._execute() == 0 ? script._wait() : 1);
        }
        for (int i = 0; i < 2000 && !std::filesystem::exists("work.pid"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(std::filesystem::exists("work.pid"));
        kill(parent, signal);
        const auto stopped = std::chrono::steady_clock::now();
        int status = 0;
        ASSERT_EQ(waitpid(parent, &status, 0), parent);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        expectChildGoneAfterItsParentWasKilled(std::stoi(readWholeFile("work.pid")));
    }
}

namespace {

// Writes a setting of the namespace, or ends the process with status 77 (the namespace cannot be set up here).
void writeFileOrExit(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(77);
    close(fd);
}

// The processes of the process group `group`, as the /proc of this process's namespace lists them.
int processesInGroup(pid_t group) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && getpgid(std::stoi(name)) == group) ++count;
    }
    return count;
}

// In a pid namespace of its own whose next pids are the last ones (so that what is started now wraps around to
// the smallest): a parent starts a script that keeps starting work, and is killed. Writes how many processes of
// the script's group are left after a few seconds into `result`; exit status 77 when namespaces are not allowed.
[[noreturn]] void killParentAsPidsWrapAround(const std::string& result) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
    writeFileOrExit("/proc/self/setgroups", "deny");
    writeFileOrExit("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFileOrExit("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    const pid_t init = fork();  // pid 1 of the namespace
    if (init != 0) {
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0)
        _exit(77);
    std::ifstream pidMax("/proc/sys/kernel/pid_max");
    long last = 0;
    pidMax >> last;
    int left = 0;
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove("group");
        writeFileOrExit("/proc/sys/kernel/ns_last_pid", std::to_string(last - 40));
        const pid_t parent = fork();
        if (parent == 0) {
            Command script("bash");
            script.addArguments({"-c",
                                 "cut -d' ' -f5 /proc/$$/stat > group.tmp && mv group.tmp group; "
                                 "for i in $(seq 20000); do sleep 300 & done; wait"});
            _exit(script._execute() == 0 ? script._wait() : 1);
        }
        for (int i = 0; i < 2000 && !std::filesystem::exists("group"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const pid_t group = std::stoi(readWholeFile("group"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(parent, SIGKILL);
        int inGroup = processesInGroup(group);
        for (int i = 0; i < 250 && inGroup > 0; ++i) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {  // pid 1 reaps the orphans
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            inGroup = processesInGroup(group);
        }
        left += inGroup;
        kill(-group, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    writeWholeFile(result, std::to_string(left));
    _exit(0);  // the namespace ends with its first process, and what is left in it
}

}  // namespace

// A child that keeps starting work of its own while its parent is killed leaves none of it running, even what
// it started while its group was being ended, with pids that had wrapped around.
TEST(Command, WorkStartedWhileTheGroupIsEndedEndsToo) {
    ScratchDirectory scratch;
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) killParentAsPidsWrapAround("left");
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and pid namespaces here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readWholeFile("left"), "0") << "processes of the killed parent's child left";
}

TEST(Command, ExitStatusAndDeathBySignal) {
    Command failing("sh");
    failing.addArguments({"-c", "exit 3"});
    EXPECT_EQ(runChain(failing), std::vector<int>{3});
    Command killed("sh");
    killed.addArguments({"-c", "kill -KILL $$"});
    EXPECT_EQ(runChain(killed), std::vector<int>{128 + SIGKILL});
}

TEST(Command, AStatusThatCannotBeCollectedIsNoSuccess) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);  // children are then reaped unseen
    Command command("false");
    const int started = command._execute();
    const int status = command._wait();
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(status, -ECHILD);
    EXPECT_EQ(command.getExitCode(), -ECHILD);
}

TEST(Command, ChildSeesTheParentEnvironmentWithItsOwnVariables) {
    ScratchDirectory scratch;
    setenv("COMMAND_TEST_KEEP", "kept", 1);
    setenv("COMMAND_TEST_REPLACE", "old", 1);
    Command command("sh", {{"COMMAND_TEST_REPLACE", "new"}, {"LC_ALL", "C"}});
    command.addArguments({"-c", "echo $COMMAND_TEST_KEEP $COMMAND_TEST_REPLACE $LC_ALL"});
    command.logStdout("env");
    EXPECT_EQ(runChain(command), std::vector<int>{0});
    EXPECT_EQ(readWholeFile(command.getStdoutLogPath()), "kept new C\n");
    EXPECT_STREQ(getenv("COMMAND_TEST_REPLACE"), "old");
}

TEST(Command, LoggingAndPipingSettings) {
    Command head("printf");
    head.logStdout("before");
    head.pipeTo(Command("cat"));
    head.logStdout("after");  // standard output belongs to the pipe
    EXPECT_TRUE(head.isPiped());
    ScratchDirectory scratch;
    head.addArguments({"x"});
    EXPECT_EQ(runChain(head), (std::vector<int>{0, 0}));
    EXPECT_EQ(head.getStdoutLogPath(), "");

    try {
        head.pipeTo(Command());
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Next command has no set application");
    }

    Command copy(head);
    EXPECT_EQ(copy.getPid(), -1);
    EXPECT_EQ(copy.getStdoutLogPath(), "");
    ASSERT_NE(copy.getNextCommand(), nullptr);
    EXPECT_NE(copy.getNextCommand(), head.getNextCommand());
    EXPECT_EQ(copy.getNextCommand()->getApplication(), "cat");

    Command later;
    EXPECT_FALSE(later.hasApplication());
    later.setApplication("/usr/bin/STAR");
    later.setApplication("STARlong");
    EXPECT_EQ(later.getArguments(), std::vector<std::string>{"STARlong"});
}

TEST(Command, ExecutedCommandAndSummaryText) {
    EXPECT_EQ(Command("tar").getExecutedCommandAsString(), " tar ");
    Command sort("sort", {{"LC_ALL", "C"}, {"A", "1"}});
    sort.addArguments({"-o", "out file"});
    EXPECT_EQ(sort.getExecutedCommandAsString(), "A=1 LC_ALL=C sort -o out file");

    Command never("tar");
    never.addArguments({"czf", "x.tar.gz"});
    EXPECT_EQ(never.getCommandSummaryAsString(true),
              "------------------------------------\n"
              "executed command:  tar czf x.tar.gz\n"
              "exit code: 0\n"
              "stderr path: \n"
              "stdout path: \n"
              "stderr file contents: \n"
              "    Unable to open the stderr file.\n"
              "------------------------------------\n");

    ScratchDirectory scratch;
    Command noisy("sh");
    noisy.addArguments({"-c", "printf 'one\\ntwo\\n' >&2; exit 4"});
    noisy.logStderr("");
    EXPECT_EQ(runChain(noisy), std::vector<int>{4});
    const std::string path = noisy.getStderrLogPath();
    EXPECT_TRUE(isStampedLogName(path, "sh_", ".stderr.log")) << path;
    EXPECT_EQ(noisy.getCommandSummaryAsString(true),
              "------------------------------------\n"
              "executed command:  sh -c printf 'one\\ntwo\\n' >&2; exit 4\n"
              "exit code: 4\n"
              "stderr path: " +
                  path +
                  "\n"
                  "stdout path: \n"
                  "stderr file contents: \n"
                  "    one\n"
                  "    two\n"
                  "------------------------------------\n");
    EXPECT_EQ(noisy.getCommandSummaryAsString(false).find("stderr file contents"), std::string::npos);
}
