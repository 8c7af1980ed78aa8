// The look-up of the files other processes hold open, as the log gathering does it at the end of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ForgedriverTestSupport.h"
#include "forgedriver/Forgedriver.h"

extern char** environ;

namespace {

// A process that holds the given files open (descriptors 3, 4, ...) until the end of the scope.
class Holder {
public:
    explicit Holder(const std::vector<std::string>& files) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (size_t i = 0; i < files.size(); ++i)
            posix_spawn_file_actions_addopen(&actions, static_cast<int>(3 + i), files[i].c_str(), O_RDONLY, 0);
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
        const int error = posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("cannot start sleep");
    }
    ~Holder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace

// A descriptor that leads out of the working folder is never looked up (a file of a network mount that no longer
// answers would block the look-up without end), one inside it is, and its file counts as held open.
TEST(ForgedriverRunFiles, OnlyDescriptorsIntoTheWorkingFolderAreLookedUp) {
    fdtest::WorkDir dir;
    const std::filesystem::path base = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(base / "run");
    std::filesystem::create_directories(base / "run2");  // its name begins with the working folder's
    const std::string inside = (base / "run" / "held.log").string();
    const std::vector<std::string> outside = {(base / "elsewhere.log").string(), (base / "run2" / "held.log").string()};
    for (const std::string& file : {inside, outside[0], outside[1]}) fdtest::writeFile(file, "log\n");
    const Holder holder({outside[0], inside, outside[1]});

    std::vector<std::string> looked_up;
    const auto held = forgedriver::held_open_elsewhere((base / "run").string(), [&](const char* fd, struct stat* file) {
        looked_up.push_back(std::filesystem::read_symlink(fd).string());
        return ::stat(fd, file);
    });
    EXPECT_EQ(looked_up, std::vector<std::string>{inside});
    struct stat file {};
    ASSERT_EQ(::stat(inside.c_str(), &file), 0);
    EXPECT_EQ(held.count({file.st_dev, file.st_ino}), 1u);
    for (const std::string& other : outside) {
        ASSERT_EQ(::stat(other.c_str(), &file), 0);
        EXPECT_EQ(held.count({file.st_dev, file.st_ino}), 0u) << other;
    }
}
