#include "itunes/BackupManifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QBuffer>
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

QByteArray BackupManifest::decryptListOnceThrow(const QByteArray& key, const QString& list,
                                                const QString& dst) {
    // Read once: the bytes deciphered are the bytes hashed.
    QByteArray state;
    QByteArray cipherText;
    try {
        cipherText = MBDBParser::readListThrow(list, &state);
    } catch (const std::exception& e) {
        g_throwText(tr("can not open %1. %2").arg(list, QString::fromUtf8(e.what())));
    }
    QBuffer in(&cipherText);
    in.open(QIODevice::ReadOnly);
    decryptManifestDbThrow(key, in, dst);
    return state;
}

void BackupManifest::decryptListThrow() const {
    m_decryptedFrom.clear();
    m_decryptedFrom = decryptListOnceThrow(
        manifestKey, folder.absoluteFilePath(QStringLiteral("Manifest.db")), decryptedManifestPath);
}

bool BackupManifest::lastReadHoldsThrow() {
    // Each file is hashed once here: a new read hashes the very bytes it parses.
    if (readsDecryptedCopy()) {
        // The decrypted copy is made again only when the encrypted list changed since it was made.
        const QByteArray list = fileState(folder.absoluteFilePath(QStringLiteral("Manifest.db")));
        if (list.isEmpty() || list != m_decryptedFrom) {
            decryptListThrow();
            return false;
        }
        if (m_readState.isEmpty()) return false;
        const QByteArray plain = fileState(decryptedManifestPath);
        return !plain.isEmpty() && list + '|' + plain == m_readState;
    }
    return !m_readState.isEmpty() && listState() == m_readState;
}

MBDBParser::MBDBItemMap BackupManifest::currentRecordsThrow() {
    // A write stopped among its moves changes the list (and so its state) when it is completed.
    completeStoppedWriteThrow();
    if (lastReadHoldsThrow()) return m_read;
    m_read = MBDBParser::MBDBItemMap();
    m_readState.clear();
    const QByteArray log = logStateBeforeRead();
    QByteArray read;
    MBDBParser::MBDBItemMap map = MBDBParser::parseThrow(*this, &read);
    m_readState = readState(read, log);
    m_read = map;
    return map;
}

bool BackupManifest::readsDecryptedCopy() const {
    return !manifestKey.isEmpty() && !decryptedManifestPath.isEmpty() && MBDBParser::isIos10Mbdb(folder);
}

QByteArray BackupManifest::logStateBeforeRead() const {
    // The log's state is taken before the list is read: a log that comes later is not in the
    // records, and the state then differs from the list's.
    return MBDBParser::isIos10Mbdb(folder) && !readsDecryptedCopy()
               ? fileState(folder.absoluteFilePath(QStringLiteral("Manifest.db-wal")))
               : QByteArray();
}

QByteArray BackupManifest::readState(const QByteArray& read, const QByteArray& log) const {
    if (read.isEmpty()) return QByteArray();
    if (readsDecryptedCopy()) return m_decryptedFrom.isEmpty() ? QByteArray() : m_decryptedFrom + '|' + read;
    if (!MBDBParser::isIos10Mbdb(folder)) return read;
    return log.isEmpty() ? QByteArray() : read + '|' + log;
}

MBDBParser::MBDBItemMap BackupManifest::recordsForFilesThrow(const QList<QPair<QString, QString>>& files) {
    completeStoppedWriteThrow();
    // An encrypted list's decrypted copy, which the records are read from, is that of the list as
    // it now stands.
    if (lastReadHoldsThrow()) return m_read;
    // The records are known by what their file ids are made of (domain, "-", relative path): the
    // same text, the same id. A file's parent folders are those appendFile looks up.
    QSet<QString> names;
    for (const QPair<QString, QString>& file : files) {
        QString path = file.second;
        names.insert(file.first + QLatin1Char('-') + path);
        for (int k = path.lastIndexOf(QLatin1Char('/')); k >= 1; k = path.lastIndexOf(QLatin1Char('/'))) {
            path = path.left(k);
            names.insert(file.first + QLatin1Char('-') + path);
        }
    }
    return MBDBParser::parseWantedThrow(*this, [&names](const MBDBParser::_MBDBItem& record) {
        return names.contains(record.domain.toString() + QLatin1Char('-') + record.relativePath.toString());
    });
}
