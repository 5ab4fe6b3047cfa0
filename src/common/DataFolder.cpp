/*
 * Works out the data folder once per process and builds every other path of the program's state
 * from it. The base folder is the one the redirect file names, when that path exists, or else the
 * default one; the data folder's name is appended and the result cached in g_curDataSaveDirPath.
 * The per-device helpers return an empty string instead of joining an unsafe udid. Only
 * g_dataSaveDir and g_localDbDir create folders. The staging folder of device backups is built
 * from the default base folder, so a redirect never moves it.
 */
#include "common/DataFolder.h"

#include <QFile>
#include <QFileInfo>

#include "common/SafePath.h"

// Set only by the first g_dataSaveDir() call that finds it empty; a redirect written later has no
// effect until the process starts again.
QString g_curDataSaveDirPath;

namespace {

const char kDataFolderName[] = "7C1E93A05B2D4F68A9E0C3D15B7F2A46";
const char kLocalDbFolder[] = "local_databases";
const char kLogFolder[] = "qlogs";
const char kIosCacheFolder[] = "ios_cache";
const char kIosStaticCacheFolder[] = "ios_static_cache";
const char kVirtualIosFolder[] = "virtual_ios";
const char kLastCheckVersionTimeFile[] = "last-check-version-time";
const char kLastAdvFile[] = "last-adv";
const char kStagingFolder[] = "__tamberlinox_iosbk_temp";
const char kStagingMarkerSuffix[] = ".path";

// Goes through g_dataSaveDir(), so each call also recreates the data folder when it is missing,
// though not the named entry itself.
QString inDataFolder(const char* name) {
    return g_dataSaveDir().absoluteFilePath(QLatin1String(name));
}

// Returns "" rather than joining an unsafe udid, so a value such as ".." cannot step out of the
// root; callers must treat "" as no folder.
QString deviceFolder(const char* root, const QString& udid) {
    if (!safepath::isSafeFileName(udid)) return QString();
    return inDataFolder(root) + QLatin1Char('/') + udid;
}

// The redirect file sits in the default base folder, because it has to be found before the data
// folder is known.
QString redirectFilePath() {
    return g_osAppDir().absoluteFilePath(QStringLiteral("TamberLinox/") + QLatin1String(kDataFolderName) +
                                         QStringLiteral(".redirect"));
}

}  // namespace

QString g_defaultSaveDirPath() {
    return g_osAppDir().absoluteFilePath(QStringLiteral("TamberLinox"));
}

QString g_dataSaveDirLink() {
    QFile file(redirectFilePath());
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QByteArray bytes = file.readAll();
    // Cuts at the first NUL, so a file padded with zero bytes still yields its path: "x/y\0\0"
    // gives "x/y".
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) bytes.truncate(zero);
    const QString path = QString::fromUtf8(bytes);
    // A redirect to a path that no longer exists counts as no redirect, so g_dataSaveDir falls
    // back to the default base.
    if (path.isEmpty() || !QFileInfo::exists(path)) return QString();
    return path;
}

void g_setDataSaveDirLink(QString path) {
    QFile file(redirectFilePath());
    // A failed open is ignored, and the result of the write is not checked.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(path.toUtf8());
}

QDir g_dataSaveDir() {
    if (g_curDataSaveDirPath.isEmpty()) {
        QString base = g_dataSaveDirLink();
        if (base.isEmpty()) base = g_defaultSaveDirPath();
        g_curDataSaveDirPath = QDir(base).absoluteFilePath(QLatin1String(kDataFolderName));
    }
    // Runs on every call, so a data folder deleted while the program runs is made again by the
    // next access.
    QDir().mkpath(g_curDataSaveDirPath);
    return QDir(g_curDataSaveDirPath);
}

QDir g_localDbDir() {
    QDir dir(g_dataSaveDir().absoluteFilePath(QLatin1String(kLocalDbFolder)));
    if (!dir.exists()) QDir().mkpath(dir.absolutePath());
    return dir;
}

QString g_logDirPath() {
    return inDataFolder(kLogFolder);
}

QString g_iosCacheRootPath() {
    return inDataFolder(kIosCacheFolder);
}

QString g_iosCacheDirPath(const QString& udid) {
    return deviceFolder(kIosCacheFolder, udid);
}

QString g_iosStaticCacheRootPath() {
    return inDataFolder(kIosStaticCacheFolder);
}

QString g_iosStaticCacheDirPath(const QString& udid) {
    return deviceFolder(kIosStaticCacheFolder, udid);
}

QString g_virtualIosDirPath() {
    return inDataFolder(kVirtualIosFolder);
}

QString g_lastCheckVersionTimeFilePath() {
    return inDataFolder(kLastCheckVersionTimeFile);
}

QString g_lastAdvFilePath() {
    return inDataFolder(kLastAdvFile);
}

QString g_iosBackupStagingDirPath(const QString& name) {
    // Built from g_defaultSaveDirPath(), not from g_dataSaveDir(), so it stays put when the data
    // folder is redirected.
    const QString base = QDir(g_defaultSaveDirPath()).absoluteFilePath(QLatin1String(kStagingFolder));
    if (name.isEmpty()) return base;
    // An empty name gives the root; a name that is not a single safe component gives "", never a
    // path.
    if (!safepath::isSafeFileName(name)) return QString();
    return base + QLatin1Char('/') + name;
}

QString g_iosBackupStagingMarkerFilePath() {
    // Unlike the staging folder, the marker follows the redirect, because it is placed in the data
    // folder.
    return inDataFolder(kStagingFolder) + QLatin1String(kStagingMarkerSuffix);
}
