/*
 * Finds the private temporary folder: on macOS the system temp path, elsewhere a fixed subfolder
 * of the cache location, then of the runtime location, the first that ensurePrivateFolder accepts.
 */
#include "common/PrivateTempDir.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifndef Q_OS_MACOS
#include <sys/stat.h>
#include <unistd.h>

// Creates path (with its parents) and makes sure it is a real folder owned by this
// user that nobody else can enter.
static bool ensurePrivateFolder(const QString& path) {
    if (path.isEmpty() || !QDir().mkpath(path)) return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // lstat makes a link at path fail the folder test instead of being followed.
    if (lstat(native.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    // A needed chmod that fails rejects this candidate.
    if ((st.st_mode & 0777) != 0700 && chmod(native.constData(), 0700) != 0) return false;
    return true;
}
#endif

QString g_privateTempPath() {
#ifdef Q_OS_MACOS
    return QDir::tempPath();
#else
    const QString candidates[] = {
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation),
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
    };
    for (const QString& base : candidates) {
        if (base.isEmpty()) continue;
        const QString path = QDir(base).absoluteFilePath(QStringLiteral("tamberlinox-tmp"));
        if (ensurePrivateFolder(path)) return path;
    }
    // Both candidates failed or were empty.
    return QString();
#endif
}
