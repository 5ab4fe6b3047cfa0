#pragma once
// The modification times of every file below a folder as a copy keeps them: cut to 1 us, 100 ns
// or 10 ms, cut or rounded up to even seconds (FAT), or reset to now (a copy that keeps none).
#include <QDirIterator>
#include <QFile>
#include <QString>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

namespace retime {

// The times "1 us", "100 ns", "10 ms", "2 s", "2 s rounded up" or "times reset" give every file
// below folder (links not followed); false when one cannot be changed or the name is unknown.
inline bool tree(const QString& folder, const QString& times) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        struct stat st;
        if (::lstat(path.constData(), &st) != 0) return false;
        struct timespec kept[2] = {st.st_atim, st.st_mtim};
        struct timespec& t = kept[1];
        if (times == "1 us") {
            t.tv_nsec -= t.tv_nsec % 1000;
        } else if (times == "100 ns") {
            t.tv_nsec -= t.tv_nsec % 100;
        } else if (times == "10 ms") {
            t.tv_nsec -= t.tv_nsec % 10000000;
        } else if (times == "2 s") {
            t.tv_sec -= t.tv_sec % 2;
            t.tv_nsec = 0;
        } else if (times == "2 s rounded up") {
            if (t.tv_nsec > 0 || t.tv_sec % 2 != 0) t.tv_sec += 2 - t.tv_sec % 2;
            t.tv_nsec = 0;
        } else if (times == "times reset") {
            ::clock_gettime(CLOCK_REALTIME, &t);
        } else {
            return false;
        }
        if (::utimensat(AT_FDCWD, path.constData(), kept, AT_SYMLINK_NOFOLLOW) != 0) return false;
    }
    return true;
}

}  // namespace retime
