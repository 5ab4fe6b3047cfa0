#include "itunes/BackupManifest.h"

#include <QFile>
#include <QFileInfo>

#include "common/FileUtils.h"
#include "common/OsAppDir.h"
#include "common/PlatformAdvice.h"
#include "common/PlistCFType.h"
#include "common/ThrowText.h"
#include "itunes/BackupWriteJournal.h"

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
            decryptManifestDbThrow(manifestKey, folder.absoluteFilePath(QStringLiteral("Manifest.db")),
                                   decryptedManifestPath);
        } catch (const std::exception& e) {
            return htmlEncode(QString::fromUtf8(e.what()));
        }
    }
    return QString();
}

void BackupManifest::completeStoppedWriteThrow() const {
    const QString box = completeStoppedWrite();
    if (!box.isEmpty()) g_throwText(box);
}
