// The window's iTunes-backup commands (importing WhatsApp's messages from a backup, writing
// messages into one) and the commands on the device caches (view, save, disconnect, clear).
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/DeviceCacheFiles.h"
#include "app/DeviceWorkScope.h"
#include "app/MainWindow.h"
#include "common/DataFolder.h"
#include "common/FileUtils.h"
#include "common/FolderRemoval.h"
#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "db/WhatsAppDbThreads.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/WhatsAppTransfer.h"
#include "itunes/BackupManifest.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "itunesui/LoadItunesBackupDlg.h"
#include "itunesui/PasscodeDlg.h"
#include "ui_MainWindow.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

const int kRemainingShown = 10;

// "path" as a box shows it, followed by up to kRemainingShown entries left inside it.
QString describeRemaining(const QString& path) {
    QString text = htmlEncode(QDir::toNativeSeparators(path));
    for (const QString& entry : g_remainingEntries(path, kRemainingShown))
        text += QStringLiteral("<br/>&nbsp;&nbsp;") + htmlEncode(entry);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// iTunes backups

QSharedPointer<BackupManifest> MainWindow::chooseiTunesBackup(bool forExport) {
    QSharedPointer<BackupManifest> backup;
    {
        LoadItunesBackupDlg dialog(this);
        if (dialog.exec() != 1) return {};
        backup = dialog.selected;
    }
    if (!backup) return {};
    // A write into this backup that was stopped among its moves is completed before anything
    // of it is read, the password check included.
    const QString unfinished = backup->completeStoppedWrite();
    if (!unfinished.isEmpty()) {
        Tips::error(unfinished);
        return {};
    }
    if (backup->info.IsEncrypted) {
        PasscodeDlg dialog(backup.data(), this);
        if (dialog.exec() != 1) return {};
    }
    try {
        if (forExport)
            backup->parseExportInfo();
        else
            backup->parseInfo();
    } catch (const std::exception& e) {
        Tips::error(htmlEncode(QString::fromUtf8(e.what())));
        return {};
    }
    return backup;
}

void MainWindow::miImportiTunes() {
    importWAFromiTunes(QString());
}

void MainWindow::miImportiTunesToLocalDb() {
    const AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node || node->type != ITEMNODE_LOCAL_DB) return;
    importWAFromiTunes(node->text);
}

void MainWindow::importWAFromiTunes(QString name) {
    // The copy of WhatsApp's files (decrypted, for an encrypted backup) lives in the private
    // temporary folder only while the command runs: it goes last, whatever happened.
    FolderRemoval removeCopy;
    const QSharedPointer<BackupManifest> backup = chooseiTunesBackup();
    if (!backup) return;

    QDir app;
    {
        ProgressForm form(QString(), this);
        IOSLoadWAFromiTunesThread thread(backup.data(), form, QString(), this);
        removeCopy.set(thread.cacheRoot().absolutePath(), true);
        if (!form.runStep(thread)) return;
        app = QDir(thread.cacheRoot().absoluteFilePath(QLatin1String(waplaces::kBundleId)));
    }

    try {
        const QSharedPointer<AbsWhatsAppDb> db = appFolderStore(app, StoreUse::Writable);
        const WhatsAppData loaded = LoadWhatsAppDbThread::loadThrow(db);
        if (name.isEmpty()) name = backup->info.DeviceName + QStringLiteral("_Backup");
        backupMessages(name, PAbsWAMsgsSource(new WAMsgsDataSource(loaded, nullptr, true)));
        db->close();
    } catch (const std::exception& e) {
        Tips::error(htmlEncode(QString::fromUtf8(e.what())));
    }
}

void MainWindow::miExport2ITunesBKSel() {
    export2ITunesBK(selMessages());
}

void MainWindow::miExport2ITunesBKChat() {
    export2ITunesBK(smsModel->source ? smsModel->source : PAbsWAMsgsSource(new WAMsgsListSource));
}

void MainWindow::miExport2ITunesBKAll() {
    export2ITunesBK(allMessages());
}

void MainWindow::miExport2ITunesBKToolbar() {
    switch (toolbarScope()) {
        case 0:
            miExport2ITunesBKSel();
            break;
        case 1:
            miExport2ITunesBKChat();
            break;
        case 2:
            miExport2ITunesBKAll();
            break;
        default:
            break;
    }
}

void MainWindow::export2ITunesBK(PAbsWAMsgsSource source) {
    if (!source) return;
    const QSharedPointer<BackupManifest> backup = chooseiTunesBackup(true);
    if (!backup) return;

    // A record that only names the cache folder the steps work in; never shown in the tree.
    QSharedPointer<IOSDevice> device(new IOSDevice);
    device->udid = QStringLiteral("virtual_") + backup->dirPathMd5();

    // WhatsApp's databases copied out of the backup, the messages merged into the copy and
    // written into the backup, all under the backup's lock; a failed or cancelled write leaves
    // the backup as it was, or a box says what it holds, and the cache goes whatever happened.
    WhatsAppTransfer transfer(device, this);
    QStringList left;
    QString notUndone;
    if (!transfer.intoITunesBackup(source, *backup, &left, &notUndone, true)) {
        if (!notUndone.isEmpty()) {
            Tips::error(notUndone);
        } else if (!left.isEmpty()) {
            QStringList shown;
            for (const QString& path : left) shown << htmlEncode(QDir::toNativeSeparators(path));
            Tips::error(tr("These files of the iTunes Backup could not be put back as they were:") +
                        QStringLiteral("<br/>") + shown.join(QStringLiteral("<br/>")));
        }
        return;
    }
    Tips::info(
        tr("Successfully transferred %1 messages to iTunes Backup.<br/><br/>").arg(transfer.messagesDone()));
}

// ---------------------------------------------------------------------------
// Device caches

_IOSDeviceItemNode* MainWindow::currentIPhoneNode() const {
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node || node->type != ITEMNODE_IOS_DEVICE) return nullptr;
    auto* device = static_cast<_IOSDeviceItemNode*>(node);
    return device->device ? device : nullptr;
}

void MainWindow::miViewIOSCacheFiles() {
    const _IOSDeviceItemNode* node = currentIPhoneNode();
    if (!node) return;
    g_openFileOrFolder(node->device->cacheDir().absolutePath());
}

void MainWindow::miRestoreFromCache() {
    const _IOSDeviceItemNode* node = currentIPhoneNode();
    if (!node) return;
    // The saved copy is read as it is, never purged. Its messages go back only to the phone
    // they were saved for: it is fixed by its udid now, and device events wait until the
    // command has ended.
    const QString udid = node->device->udid;
    const QString name = node->device->deviceName;
    const QDir app(node->device->staticCacheDir().absoluteFilePath(QLatin1String(waplaces::kBundleId)));
    node = nullptr;
    DeviceWorkScope work(this);
    try {
        const QSharedPointer<AbsWhatsAppDb> db = appFolderStore(app, StoreUse::ReadOnly);
        const WhatsAppData loaded = LoadWhatsAppDbThread::loadThrow(db);
        const _IOSDeviceItemNode* target = iPhoneNodeOf(udid);
        if (!target) {
            db->close();
            Tips::error(tr("%1 (%2) was disconnected while its saved messages were loading; nothing was "
                           "transferred.")
                            .arg(htmlEncode(name), htmlEncode(udid)));
            return;
        }
        const QSharedPointer<IOSDevice> device = target->device;
        const QSharedPointer<AbsWhatsAppDb> targetDb = target->db;
        target = nullptr;
        resetMessagesShow();
        ui->treeViewDS->setCurrentIndex(QModelIndex());
        transferToIPhone(PAbsWAMsgsSource(new WAMsgsDataSource(loaded, nullptr, true)), device, targetDb);
        db->close();
    } catch (const std::exception& e) {
        Tips::error(htmlEncode(QString::fromUtf8(e.what())));
    }
}

void MainWindow::miSaveDeviceCache() {
    const _IOSDeviceItemNode* node = currentIPhoneNode();
    if (!node) return;
    const QDir source = node->device->whatsAppRootDir();
    const QDir target(node->device->staticCacheDir().absoluteFilePath(QLatin1String(waplaces::kBundleId)));
    const QString store = waplaces::chatStoragePath();

    // A cache without a message store has nothing to save: the saved copy stays as it is.
    if (!QFileInfo(source.absoluteFilePath(store)).isFile()) {
        Tips::warning(tr("The messages cache holds no message database (%1); nothing was saved.")
                          .arg(htmlEncode(QDir::toNativeSeparators(source.absoluteFilePath(store)))));
        return;
    }

    // The database saved before moves aside into "Documents/db_<milliseconds>".
    const QString saved = target.absoluteFilePath(store);
    if (QFileInfo(saved).isFile()) {
        qint64 ms = QDateTime::currentMSecsSinceEpoch();
        const QString asideName = QLatin1String(waplaces::kDocuments) + QStringLiteral("/db_%1");
        while (QFileInfo::exists(target.absoluteFilePath(asideName.arg(ms)))) ++ms;
        const QString aside = target.absoluteFilePath(asideName.arg(ms));
        QDir().mkpath(aside);
        for (const char* suffix : {"", "-shm", "-wal"})
            QFile::rename(
                saved + QLatin1String(suffix),
                aside + QLatin1Char('/') + QLatin1String(waplaces::kChatStorage) + QLatin1String(suffix));
        // Copying over a saved database that could not be moved would lose it.
        if (QFileInfo::exists(saved)) {
            Tips::error(tr("The saved messages database %1 could not be moved to %2; nothing was saved.")
                            .arg(htmlEncode(QDir::toNativeSeparators(saved)),
                                 htmlEncode(QDir::toNativeSeparators(aside))));
            return;
        }
    }

    QString error;
    if (!copyDirCascade(QDir(source.absoluteFilePath(QLatin1String(waplaces::kDocuments))),
                        QDir(target.absoluteFilePath(QLatin1String(waplaces::kDocuments))), true, error)) {
        Tips::error(htmlEncode(error));
        return;
    }
    if (!copyDirCascade(QDir(source.absoluteFilePath(QLatin1String(waplaces::kLibrary))),
                        QDir(target.absoluteFilePath(QLatin1String(waplaces::kLibrary))), false, error)) {
        Tips::error(htmlEncode(error));
        return;
    }
    Tips::info(tr("Save messages cache successfully."));
}

void MainWindow::miUnmoutDevice() {
    const AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node || (node->type != ITEMNODE_IOS_DEVICE && node->type != ITEMNODE_ANDROID_DEVICE)) return;
    mainModel->removeNode(node);
}

void MainWindow::miClearCache() {
    int attached = 0;
    for (const AbsTreeItemModel::_ItemNode* child : mainModel->devicesRoot->childs) {
        if (child->type == ITEMNODE_IOS_DEVICE && !static_cast<const _IOSDeviceItemNode*>(child)->isVirtual)
            ++attached;
    }
    if (attached != 0) {
        Tips::warning(tr("To delete and clear the cache files, please disconnect your phone first."));
        return;
    }

    const QString cacheRoot = g_iosCacheRootPath();
    const QString staging = iosbackup_temp_dir(WhatsAppTransfer::stagingName()).absolutePath();
    const QString marker = g_iosBackupStagingMarkerFilePath();
    g_delDirCascade(cacheRoot);
    iosbackup_clear_temp(WhatsAppTransfer::stagingName());

    QStringList left;
    for (const QString& path : {cacheRoot, staging, marker}) {
        const QFileInfo info(path);
        if (info.exists() || info.isSymLink()) left << describeRemaining(path);
    }
    if (left.isEmpty()) {
        Tips::info(tr("IDS_SUC_CLEAR_CACHE"));
        return;
    }
    Tips::error(tr("These cache files could not be deleted:") + QStringLiteral("<br/>") +
                left.join(QStringLiteral("<br/>")));
}
