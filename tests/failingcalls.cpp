/*
 * Replaces write, fsync, syncfs, futimens, close and openat for the whole process, finding the
 * next definition of each with dlsym(RTLD_NEXT) and passing the call on unless the armed Fault
 * matches it. Armed writes g_fault and resets the counters before its release store of g_armed,
 * and each wrapper checks g_armed with an acquire load, so a wrapper that sees it armed also sees
 * the whole fault. A descriptor is matched by the path /proc/self/fd resolves it to, while openat
 * matches the path it was given.
 */
#include "failingcalls.h"

#include "syncfailure.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace failingcalls {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_struck{0};
Fault g_fault;  // set only while unarmed
std::mutex g_mutex;
std::set<int> g_shortened;  // descriptors that wrote short once (under g_mutex)

template <class F>
F realCall(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// A substring match; empty names are skipped, so an empty entry does not strike every file.
bool holdsName(const char* path) {
    for (const QByteArray& name : g_fault.names)
        if (!name.isEmpty() && QByteArray(path).contains(name)) return true;
    return false;
}

// The fault's call on descriptor fd strikes.
bool strikes(Call call, int fd) {
    if (!g_armed.load(std::memory_order_acquire) || g_fault.call != call || fd < 0) return false;
    char link[64];
    char path[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink may change errno, and a call that is passed on must leave the caller's errno as it
    // found it.
    const int saved = errno;
    const ssize_t n = ::readlink(link, path, PATH_MAX);
    errno = saved;
    // A descriptor whose link cannot be read is never struck.
    if (n <= 0) return false;
    path[n] = '\0';
    return holdsName(path);
}

// Counts the strike and answers like a failing system call: errno set, -1 returned.
int fail(int error) {
    g_struck.fetch_add(1);
    errno = error;
    return -1;
}

}  // namespace

Armed::Armed(const Fault& fault) {
    g_fault = fault;
    g_struck.store(0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_shortened.clear();
    }
    g_armed.store(true, std::memory_order_release);
}

Armed::~Armed() {
    g_armed.store(false, std::memory_order_release);
}

int Armed::struck() const {
    return g_struck.load();
}

}  // namespace failingcalls

using failingcalls::Call;
using failingcalls::g_fault;

extern "C" {

ssize_t write(int fd, const void* data, size_t n) {
    static const auto real = failingcalls::realCall<ssize_t (*)(int, const void*, size_t)>("write");
    // Zero-byte writes always pass through untouched.
    if (n > 0 && failingcalls::strikes(Call::Write, fd)) {
        if (!g_fault.shortWrites) return failingcalls::fail(g_fault.error);
        bool shortened = false;
        {
            std::lock_guard<std::mutex> lock(failingcalls::g_mutex);
            shortened = failingcalls::g_shortened.count(fd) != 0;
            failingcalls::g_shortened.insert(fd);
        }
        // Example with error EIO: the first 10-byte write on a file writes 5 and returns 5, and
        // the next write on that descriptor fails with EIO; with error 0 every write on it is
        // halved.
        if (shortened && g_fault.error != 0) return failingcalls::fail(g_fault.error);
        failingcalls::g_struck.fetch_add(1);
        // A 1-byte write is written whole but still counted as struck.
        return real(fd, data, n > 1 ? n / 2 : n);
    }
    return real(fd, data, n);
}

// Both stand-ins for syncs: a struck file fails at once; otherwise the sync runs and the
// failure syncfailure.h armed, if any, follows.
int fsync(int fd) {
    if (failingcalls::strikes(Call::Fsync, fd)) return failingcalls::fail(g_fault.error);
    return syncfailure::syncThenFail("fsync", fd, false);
}

int syncfs(int fd) {
    return syncfailure::syncThenFail("syncfs", fd, true);
}

int futimens(int fd, const struct timespec times[2]) {
    static const auto real = failingcalls::realCall<int (*)(int, const struct timespec*)>("futimens");
    if (failingcalls::strikes(Call::Futimens, fd)) return failingcalls::fail(g_fault.error);
    return real(fd, times);
}

int close(int fd) {
    static const auto real = failingcalls::realCall<int (*)(int)>("close");
    // Decided before the real close, because the /proc link is gone once the descriptor is closed.
    const bool strike = failingcalls::strikes(Call::Close, fd);
    if (failingcalls::g_armed.load(std::memory_order_acquire) && g_fault.shortWrites) {
        // The number may be given to another file next.
        std::lock_guard<std::mutex> lock(failingcalls::g_mutex);
        failingcalls::g_shortened.erase(fd);
    }
    // The descriptor is closed even when struck; only the answer is replaced.
    const int result = real(fd);
    return strike ? failingcalls::fail(g_fault.error) : result;
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = failingcalls::realCall<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    // The mode argument is only passed with O_CREAT or O_TMPFILE, so reading it otherwise would
    // read garbage.
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    // Only creating opens strike.
    if (failingcalls::g_armed.load(std::memory_order_acquire) && g_fault.call == Call::OpenAt &&
        (flags & O_CREAT) && failingcalls::holdsName(path))
        return failingcalls::fail(g_fault.error);
    return real(dir, path, flags, mode);
}

}  // extern "C"
