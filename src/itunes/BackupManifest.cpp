#include "itunes/BackupManifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include "common/FileUtils.h"
#include "common/OsAppDir.h"
#include "common/PlatformAdvice.h"
#include "common/PlistCFType.h"
#include "common/ThrowText.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/BackupWriteLock.h"

namespace {

// The name the backup list shows for a backup folder named folderName.
QString makeDisplayName(const QString& folderName, const QString& udid, const QString& deviceName) {
    QString name;
    if (udid.isEmpty()) {
        // Without an id there is nothing to replace: the device name leads the folder name.
        name = deviceName.isEmpty() ? folderName : deviceName + QLatin1Char('-') + folderName;
    } else if (folderName.contains(udid, Qt::CaseSensitive)) {
        name = folderName;
        name.replace(udid, deviceName, Qt::CaseSensitive);
    } else {
        name = deviceName + QLatin1Char('-') + folderName;
    }
    // The list needs a name even for a folder named only by the id of a device without one.
    return name.isEmpty() ? folderName : name;
}

}  // namespace

BackupManifest::_FileNode::_FileNode(_FileNode* parentNode, const MBDBParser::_MBDBItem& record,
                                     const QString& nodeName)
    : name(nodeName), item(record), parent(parentNode) {}

BackupManifest::_FileNode::~_FileNode() {
    // Freed without recursion, so that a tree thousands of folders deep needs no deep stack:
    // each node's children are taken over before it goes.
    QList<_FileNode*> pending;
    pending.swap(children);
    while (!pending.isEmpty()) {
        _FileNode* node = pending.takeLast();
        pending += node->children;
        node->children.clear();
        delete node;
    }
}

BackupManifest::BackupManifest(const QString& folderPath, QObject* parentObject)
    : QObject(parentObject), folder(folderPath), root(nullptr, MBDBParser::_MBDBItem(), QString()) {}

BackupManifest::~BackupManifest() {
    removeDecryptedManifest();
}

QList<QDir> BackupManifest::iTunesBackupDirs() {
    return QList<QDir>{QDir(g_osAppDir().absoluteFilePath(QStringLiteral("MobileSync/Backup")))};
}

void BackupManifest::readManifestInfo() {
    const QString path = folder.absoluteFilePath(QStringLiteral("Manifest.plist"));
    if (!QFileInfo(path).isFile()) {
        g_throwText(QStringLiteral("Cannot find ") + htmlEncode(path) +
                    platformadvice::backupFileMissing(iTunesBackupDirs().constFirst().absolutePath()));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) g_throwText(file.errorString());
    const PlistCFType plist = PlistCFType::createCFPropertyList(file.readAll());
    file.close();

    _InfoPlist values;
    const PlistCFType lockdown = plist.get(QStringLiteral("Lockdown"));
    values.UniqueDeviceID = lockdown.get(QStringLiteral("UniqueDeviceID")).CFStringQString();
    values.DeviceName = lockdown.get(QStringLiteral("DeviceName")).CFStringQString();
    values.Date = plist.get(QStringLiteral("Date")).CFDateToDateTime(0);
    values.ProductType = lockdown.get(QStringLiteral("ProductType")).CFStringQString();
    values.ProductVersion = lockdown.get(QStringLiteral("ProductVersion")).CFStringQString();
    values.SerialNumber = lockdown.get(QStringLiteral("SerialNumber")).CFStringQString();
    values.IsEncrypted = plist.get(QStringLiteral("IsEncrypted")).CFNumberBool(false);
    values.BackupKeyBag = plist.get(QStringLiteral("BackupKeyBag")).CFDataBytes();
    values.ManifestKey = plist.get(QStringLiteral("ManifestKey")).CFDataBytes();

    const QFileInfo status(folder.absoluteFilePath(QStringLiteral("Status.plist")));
    if (status.isFile()) values.Date = status.lastModified();

    displayName = makeDisplayName(folder.dirName(), values.UniqueDeviceID, values.DeviceName);
    info = values;
}

QString BackupManifest::dirPathMd5() const {
    return g_md5(folder.absolutePath());
}

QString BackupManifest::completeStoppedWrite() const {
    const QFileInfo journal(folder.absoluteFilePath(BackupWriteJournal::fileName()));
    const bool stopped = journal.exists() || journal.isSymLink();
    const QString box = BackupWriteJournal::completeBeforeReading(folder);
    if (!box.isEmpty() || !stopped) return box;
    // The decrypted copy that the unlock made holds the list as it stood before the moves.
    if (!manifestKey.isEmpty() && !decryptedManifestPath.isEmpty()) {
        try {
            decryptListThrow();
        } catch (const std::exception& e) {
            return htmlEncode(QString::fromUtf8(e.what()));
        }
    }
    return QString();
}

void BackupManifest::completeStoppedWriteThrow() const {
    const QString box = completeStoppedWrite();
    if (box.isEmpty()) return;
    // The two texts of a folder that another write holds: nothing was wrong with it.
    if (box == BackupWriteLock::busyText() || box == BackupWriteLock::ownWriteText())
        throw Busy(box.toUtf8().toStdString());
    g_throwText(box);
}

QByteArray BackupManifest::fileState(const QString& path) {
    // By content, not by times: a list rewritten within the granularity of its file system's
    // times (a whole second on some) keeps its times and often its size.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? QByteArrayLiteral("-") : QByteArray();
    const UniqueFd file(fd);
    struct stat st;
    qint64 size = 0;
    QByteArray sha256;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !BackupWriteJournal::contentOf(fd, &size, &sha256))
        return QByteArray();
    return QByteArray::number(size) + ':' + sha256;
}

QByteArray BackupManifest::listState() const {
    if (!MBDBParser::isIos10Mbdb(folder))
        return fileState(folder.absoluteFilePath(QStringLiteral("Manifest.mbdb")));
    const QString list = folder.absoluteFilePath(QStringLiteral("Manifest.db"));
    const QByteArray state = fileState(list);
    if (state.isEmpty() || state == "-") return QByteArray();
    if (manifestKey.isEmpty()) {
        // A log beside the list is read with it.
        const QByteArray log = fileState(list + QStringLiteral("-wal"));
        return log.isEmpty() ? QByteArray() : state + '|' + log;
    }
    if (decryptedManifestPath.isEmpty() || state != m_decryptedFrom) return QByteArray();
    const QByteArray plain = fileState(decryptedManifestPath);
    return plain.isEmpty() || plain == "-" ? QByteArray() : state + '|' + plain;
}

void BackupManifest::decryptListThrow() const {
    const QString list = folder.absoluteFilePath(QStringLiteral("Manifest.db"));
    m_decryptedFrom.clear();
    const QByteArray before = fileState(list);
    decryptManifestDbThrow(manifestKey, list, decryptedManifestPath);
    if (fileState(list) == before) m_decryptedFrom = before;
}

MBDBParser::MBDBItemMap BackupManifest::currentRecordsThrow() {
    // A write stopped among its moves changes the list (and so its state) when it is completed.
    completeStoppedWriteThrow();
    const QByteArray state = listState();
    if (!state.isEmpty() && state == m_readState) return m_read;
    // Read afresh: an encrypted list is deciphered again, since it may have changed since the
    // copy was made.
    if (!manifestKey.isEmpty() && !decryptedManifestPath.isEmpty() && MBDBParser::isIos10Mbdb(folder))
        decryptListThrow();
    const QByteArray before = listState();
    MBDBParser::MBDBItemMap map = MBDBParser::parse(*this);
    const QByteArray after = listState();
    m_read = map;
    m_readState = !before.isEmpty() && before == after ? before : QByteArray();
    return map;
}
