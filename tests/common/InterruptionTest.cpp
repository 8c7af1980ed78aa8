// A stop handled by a signal handler of the program's own (removeRegisteredInSignalHandler) while another
// thread makes the files it removes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Interruption.h"
#include "ScratchDirectory.h"

namespace {

void remove_registered_and_die(int signal) {
    interruption::removeRegisteredInSignalHandler();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Sends SIGTERM to the child after `delay`; its wait status.
int stop_after(pid_t child, std::chrono::microseconds delay) {
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// A child that registers `path` and keeps making and removing it on a thread of its own, which holds the
// stop signals back so that the handler runs beside it; the child is stopped after `delay`.
int stop_while_making(const std::string& path, std::chrono::microseconds delay) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGTERM, remove_registered_and_die);
        interruption::removeOnInterrupt(path);
        std::thread maker([&] {
            sigset_t stops;
            sigemptyset(&stops);
            sigaddset(&stops, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stops, nullptr);
            for (;;) {
                interruption::createRegistered(
                    [&] { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); });
                ::unlink(path.c_str());
            }
        });
        for (;;) ::pause();
    }
    return stop_after(child, delay);
}

// A child that handles the stop signals with `handleStopSignals` and keeps making partial outputs under unique
// temporary names in `folder` (removed again as each object ends uncompleted); it is stopped after `delay`.
int stop_while_making_temporaries(const std::string& folder, std::chrono::microseconds delay) {
    const pid_t child = ::fork();
    if (child == 0) {
        interruption::handleStopSignals("interruption_test");
        std::thread maker([&] {
            for (;;) {
                interruption::PartialOutputs partial;
                partial.addCreated([&] {
                    std::string name = folder + "/made.XXXXXX";
                    ::close(::mkstemp(name.data()));
                    return name;
                });
            }
        });
        for (;;) ::pause();
    }
    return stop_after(child, delay);
}

}  // namespace

// A partial output whose name is known only once it is made (a unique temporary) is registered under the same
// hold as its making: whenever the stop comes, nothing is left.
TEST(Interruption, AStopLeavesNoTemporaryMadeUnderANameOfItsOwn) {
    int left = 0;
    for (int trial = 0; trial < 40; ++trial) {
        TemporaryFolder folder("interruption");
        const int status =
            stop_while_making_temporaries(folder.path.string(), std::chrono::microseconds(2000 + 250 * trial));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        left += !std::filesystem::is_empty(folder.path);
    }
    EXPECT_EQ(left, 0) << "of 40 stops left a temporary";
}

// The handler's removal comes before a making (which then never happens) or after it (and removes the file):
// whenever the stop comes, nothing is left.
TEST(Interruption, AStopRemovingRegisteredFilesInAHandlerLeavesNoneAThreadWasMaking) {
    TemporaryFolder folder("interruption");
    int left = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const std::string path = folder.file("made." + std::to_string(trial));
        const int status = stop_while_making(path, std::chrono::microseconds(2000 + 250 * trial));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        left += std::filesystem::exists(path);
    }
    EXPECT_EQ(left, 0) << "of 40 stops left the file";
}
