// Preloaded (LD_PRELOAD) into a program under test, holds it at one moment of its work so that a test can
// stop it there: the first time the call named by PAUSED_CALL ("rename" or "mkostemp") succeeds on a path that
// holds the text PAUSED_CALL_PATH (the new name of a rename, the name made by mkostemp), the calling thread
// makes the file PAUSED_CALL_MARKS/<pid> and waits until PAUSED_CALL_MARKS/go exists. A sanitized program needs
// ASAN_OPTIONS=verify_asan_link_order=0 to take it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::atomic<bool> g_paused{false};

void pause_if_chosen(const char* call, const char* path) {
    const char* chosen = std::getenv("PAUSED_CALL");
    const char* part = std::getenv("PAUSED_CALL_PATH");
    const char* marks = std::getenv("PAUSED_CALL_MARKS");
    if (!chosen || !part || !marks || std::strcmp(chosen, call) != 0 || !std::strstr(path, part)) return;
    if (g_paused.exchange(true)) return;
    const int saved_errno = errno;
    const std::string mark = std::string(marks) + "/" + std::to_string(::getpid());
    ::close(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string go = std::string(marks) + "/go";
    const timespec pause = {0, 10 * 1000 * 1000};
    while (::access(go.c_str(), F_OK) != 0) ::nanosleep(&pause, nullptr);
    errno = saved_errno;
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto next = next_definition<int (*)(const char*, const char*)>("rename");
    const int result = next(from, to);
    if (result == 0) pause_if_chosen("rename", to);
    return result;
}

extern "C" int mkostemp(char* name, int flags) {
    static const auto next = next_definition<int (*)(char*, int)>("mkostemp");
    const int fd = next(name, flags);
    if (fd >= 0) pause_if_chosen("mkostemp", name);
    return fd;
}
