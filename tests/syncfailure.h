#pragma once
// Failing syncs for the test executable that includes this header (once, in one source file):
// it defines fsync and syncfs itself, so that the program's calls reach these first. While a
// failure is armed, the n-th sync of the chosen kind on a file or folder under a folder fails
// with EIO after the real sync ran; every sync there is counted. A kernel before 5.8 is played
// too: its syncfs answers success whatever failed, and only a sync of each file tells.
#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <cerrno>
#include <cstdio>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace syncfailure {

enum class Kind { File, Folder, FileSystem };

struct State {
    QMutex mutex;
    QByteArray under;  // "" when nothing is watched
    Kind kind = Kind::File;
    int failAt = 0;  // the number of the sync of that kind that fails; 0 none
    bool oldKernel = false;
    int counts[3] = {0, 0, 0};
};

inline State& state() {
    static State s;
    return s;
}

// Watches the folder under: the failAt-th sync of kind fails (0: none fails, syncs are counted).
inline void arm(const QString& under, Kind kind, int failAt, bool oldKernel = false) {
    State& s = state();
    const QMutexLocker lock(&s.mutex);
    s.under = QFile::encodeName(under) + '/';
    s.kind = kind;
    s.failAt = failAt;
    s.oldKernel = oldKernel;
    s.counts[0] = s.counts[1] = s.counts[2] = 0;
}

inline void disarm() {
    State& s = state();
    const QMutexLocker lock(&s.mutex);
    s.under.clear();
    s.failAt = 0;
}

// The syncs of kind counted since arm.
inline int count(Kind kind) {
    State& s = state();
    const QMutexLocker lock(&s.mutex);
    return s.counts[int(kind)];
}

// Counts a sync of fd (kind fileSystem, or by what fd is) under the watched folder; true when
// that one is to fail.
inline bool failsNow(int fd, bool fileSystem) {
    State& s = state();
    const QMutexLocker lock(&s.mutex);
    if (s.under.isEmpty()) return false;
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    QByteArray path(4096, '\0');
    const ssize_t n = ::readlink(link, path.data(), size_t(path.size()));
    if (n <= 0) return false;
    path.truncate(int(n));
    if (!(path + '/').startsWith(s.under)) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    const Kind kind = fileSystem ? Kind::FileSystem : S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
    const int number = ++s.counts[int(kind)];
    if (kind == Kind::FileSystem && s.oldKernel) return false;
    return kind == s.kind && number == s.failAt;
}

// The real sync named name of fd, then the failure armed for it.
inline int syncThenFail(const char* name, int fd, bool fileSystem) {
    using Real = int (*)(int);
    const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
    const int result = real(fd);
    if (result == 0 && failsNow(fd, fileSystem)) {
        errno = EIO;
        return -1;
    }
    return result;
}

}  // namespace syncfailure

// An executable linked with failingcalls.cpp has its stand-ins of fsync and syncfs there, which
// end in syncThenFail.
#ifndef TLX_FAILINGCALLS
extern "C" int fsync(int fd) {
    return syncfailure::syncThenFail("fsync", fd, false);
}

extern "C" int syncfs(int fd) {
    return syncfailure::syncThenFail("syncfs", fd, true);
}
#endif
