#pragma once

#include <htslib/bgzf.h>
#include <htslib/hfile.h>

#include <cerrno>
#include <cstring>
#include <string>

// Messages for a failed write, flush or close of an output file, naming the file and the cause
// ("No space left on device"). A BGZF file with a thread pool writes in a thread of the pool, so
// the cause is taken from what its file layer kept rather than from this thread's errno.

inline std::string cannotWriteMessage(const std::string& path, int error) {
    return "Cannot write " + path + ": " + std::strerror(error != 0 ? error : EIO);
}

// The cause of the last failed write into `file`, or 0 when it kept none.
inline int bgzfWriteError(BGZF* file) { return file != nullptr && file->fp != nullptr ? herrno(file->fp) : 0; }

// Writes out everything buffered or queued for `file` (none: nothing to do); the cause when that
// failed, else 0.
inline int flushBgzf(BGZF* file) {
    if (file == nullptr) return 0;
    errno = 0;
    const int flushed = bgzf_flush(file);
    const int kept = bgzfWriteError(file);
    if (kept != 0) return kept;
    return flushed != 0 ? (errno != 0 ? errno : EIO) : 0;
}

// Flushes and closes `file`; the cause when either failed, else 0.
inline int closeBgzf(BGZF* file) {
    const int flushError = flushBgzf(file);
    errno = 0;
    const int closed = bgzf_close(file);
    if (flushError != 0) return flushError;
    return closed != 0 ? (errno != 0 ? errno : EIO) : 0;
}
