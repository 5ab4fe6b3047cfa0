#include "device/WhatsAppTransfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QWidget>

#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/tipsutil.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/IOSRestoreWAMessagesThread.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteGuard.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

const char kStagingName[] = "wa";
const char kPrunedManifest[] = "Manifest-wa.db";

QString errorText(const std::exception& e) {
    return htmlEncode(QString::fromUtf8(e.what()));
}

}  // namespace

WhatsAppTransfer::WhatsAppTransfer(QSharedPointer<IOSDevice> device, QWidget* formParent)
    : m_device(std::move(device)), m_parent(formParent) {}

WhatsAppTransfer::~WhatsAppTransfer() = default;

ProgressForm& WhatsAppTransfer::newForm() {
    m_forms.emplace_back(new ProgressForm(QString(), m_parent));
    return *m_forms.back();
}

QString WhatsAppTransfer::stagingName() {
    return QString::fromLatin1(kStagingName);
}

QString WhatsAppTransfer::stagedBackup() const {
    const QDir root = iosbackup_temp_dir(stagingName());
    if (!root.isAbsolute() || !safepath::isSafeFileName(m_device->udid)) return QString();
    return root.absoluteFilePath(m_device->udid);
}

QString WhatsAppTransfer::stagedList() const {
    const QString staged = stagedBackup();
    return staged.isEmpty() ? QString() : QDir(staged).filePath(QStringLiteral("Manifest.db"));
}

bool WhatsAppTransfer::toIPhone(QSharedPointer<AbsWAMsgsSource> source, const Ask& ask) {
    if (!mergeIntoCopy(source)) return false;
    if (!m_device->checkiTunesBackupSettings(true, false, QString(), QString())) return false;
    BackupManifest staged(stagedBackup(), m_parent);
    if (!openStaged(staged, ask)) return false;
    // The merged files make the staged backup differ from the phone until a restore brings
    // them there, and whether it does is not known here: the next backup is a full one.
    const QString stagedFolder = stagedBackup();
    if (!iosbackup_mark_stale(stagedFolder)) {
        Tips::error(QCoreApplication::translate("WhatsAppTransfer", "Cannot write %1.")
                        .arg(htmlEncode(iosbackup_stale_marker(stagedFolder))));
        return false;
    }
    if (!mergeIntoBackup(staged, items(staged.info.ProductVersion, ItemsFor::Restore))) return false;
    try {
        pruneListThrow(staged);
    } catch (const std::exception& e) {
        Tips::error(QStringLiteral("RestoreMessages2IOS: ") + errorText(e));
        return false;
    }
    // One answer of the server sets both the mode and the system-files option.
    return restore(ask.systemMode());
}

bool WhatsAppTransfer::openStaged(BackupManifest& staged, const Ask& ask) {
    try {
        staged.readManifestInfo();
        const QString unfinished = staged.completeStoppedWrite();
        if (!unfinished.isEmpty()) {
            Tips::error(unfinished);
            return false;
        }
        if (staged.info.IsEncrypted) {
            if (m_device->passcode.isEmpty() || !staged.setPasscode(m_device->passcode)) {
                QString password;
                if (!ask.password(staged, password)) return false;
                m_device->passcode = password;
            }
        }
        staged.parseInfo();
    } catch (const std::exception& e) {
        Tips::error(errorText(e));
        return false;
    }
    return true;
}

bool WhatsAppTransfer::intoITunesBackup(QSharedPointer<AbsWAMsgsSource> source, BackupManifest& backup,
                                        QStringList* notPutBack, QString* notUndone) {
    // The cache is the backup's throw-away copy: the media go into the backup from the source.
    if (!mergeIntoCopy(source, false)) return false;
    const QList<Item> written = items(backup.info.ProductVersion, ItemsFor::Backup);
    // What the write replaces is kept first, so that a failure or a cancel leaves the backup
    // as it was.
    BackupWriteGuard undo(backup.folder, written);
    try {
        undo.prepareThrow();
    } catch (const std::exception& e) {
        Tips::error(errorText(e));
        return false;
    }
    if (!mergeIntoBackup(backup, written)) {
        const QStringList left = undo.restore();
        if (notPutBack) *notPutBack = left;
        if (notUndone) *notUndone = undo.notUndoneText();
        return false;
    }
    undo.release();
    return true;
}

bool WhatsAppTransfer::mergeIntoCopy(QSharedPointer<AbsWAMsgsSource> source, bool filesIntoCopy) {
    ProgressForm& form = newForm();
    IOSRestoreWAMessagesThread merge(m_device, source, form, m_parent);
    merge.sendDirect = false;
    merge.filesIntoCopy = filesIntoCopy;
    if (!form.runStep(merge)) return false;
    m_merged.count = merge.count;
    m_merged.chatStoragePath = merge.chatStoragePath;
    m_merged.chatSearchPath = merge.chatSearchPath;
    m_merged.domain = merge.domain;
    m_merged.files = merge.files;
    return true;
}

QList<WhatsAppTransfer::Item> WhatsAppTransfer::items(const QString& productVersion, ItemsFor use) const {
    return IOSMergeWAFiles2iTunesBKThread::whatsAppItems(productVersion, m_merged.chatStoragePath,
                                                         m_merged.chatSearchPath, m_merged.domain,
                                                         m_merged.files, use);
}

bool WhatsAppTransfer::mergeIntoBackup(BackupManifest& backup, const QList<Item>& items) {
    ProgressForm& form = newForm();
    IOSMergeWAFiles2iTunesBKThread write(backup, items, form, m_parent);
    return form.runStep(write);
}

void WhatsAppTransfer::pruneListThrow(BackupManifest& staged) {
    const QSet<QString> domains{waplaces::appDomain(), waplaces::groupDomain()};
    staged.saveManifestDbAsThrow(false, domains,
                                 staged.folder.absoluteFilePath(QLatin1String(kPrunedManifest)), nullptr);
}

bool WhatsAppTransfer::restore(bool systemMode) {
    ProgressForm& form = newForm();
    IOSMobileRestoreThread restore(true, m_device, iosbackup_temp_dir(stagingName()), systemMode, form,
                                   m_parent);
    if (systemMode) restore.restoreSystemFiles = false;
    if (!m_device->passcode.isEmpty()) restore.setBackupPasscode(m_device->passcode);
    restore.manifestSubstitute = QString::fromLatin1(kPrunedManifest);
    return form.runStep(restore);
}
