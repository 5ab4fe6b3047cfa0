#pragma once
// The device backup and restore jobs: a partial backup of an attached iPhone into the staging
// folder (from which the window copies WhatsApp's files out), and the restore of a staged
// backup to the phone. Both drive a backup2tool on their worker thread and report through a
// ProgressForm; both live in the window's thread.
#include <QDir>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include "device/FakeBackup2ToolHook.h"
#include "device/IOSDevice.h"
#include "device/backup2tool.h"

class ProgressForm;

// The staging folder of device backups: "__tamberlinox_iosbk_temp" in the default save folder,
// its sub-folder name when name is not empty. Neither created nor tested. A name that is not
// one plain path component names no staging folder: the answer is QDir(), which is not
// absolute, and the jobs refuse to work in a folder that is not absolute.
QDir iosbackup_temp_dir(QString name);
// Deletes the staging folder tree of name and the path file of the data folder.
void iosbackup_clear_temp(QString name);

// Marks the staged backup at backupFolder (a device's folder in a staging folder) as no longer
// what its phone holds: the marker "<backupFolder>.stale" lies beside it, where the phone's own
// requests never reach. Written before anything writes into the staged backup; while it stands,
// the next backup does not run into the folder but makes a full one anew. Only a backup into
// the folder that finishes removes it.
// The marker's place is the program's own: a folder, link or anything else but a file standing
// there is removed (a link itself, a folder with what it holds, links not followed) and the
// marker written anew.
// False when the marker could not be written or backupFolder is not an absolute path.
bool iosbackup_mark_stale(const QString& backupFolder);
// The path of that marker.
QString iosbackup_stale_marker(const QString& backupFolder);

class IOSMobileBackupThread : public QThread {
    Q_OBJECT

public:
    // The tool and its partial-backup hook are made here, in the caller's thread.
    IOSMobileBackupThread(bool tutorialNote, QSharedPointer<IOSDevice> device, bool includeNonAppData,
                          QString tempName, ProgressForm& form, QObject* parent);
    ~IOSMobileBackupThread() override;

    // The staging folder; the backup lies in root()/udid.
    const QDir& root() const { return stagingDir; }

    // Wanted bundle identifiers; filled by the caller before start.
    QStringList bundleIds;

protected:
    void run() override;

protected slots:
    void backupUpdate(double pg, QString status1, QString status2);

private:
    bool tutorialNote;
    QSharedPointer<IOSDevice> device;
    ProgressForm* form;
    QDir stagingDir;
    QSharedPointer<FakeBackup2ToolHook> hook;
    backup2tool* tool = nullptr;
};

class IOSMobileRestoreThread : public QThread {
    Q_OBJECT

public:
    // The tool is made here, in the caller's thread, with the default file hook.
    IOSMobileRestoreThread(bool tutorialTip, QSharedPointer<IOSDevice> device, QDir staging, bool systemMode,
                           ProgressForm& form, QObject* parent);
    ~IOSMobileRestoreThread() override;

    // The backup password sent with the request; never logged.
    void setBackupPasscode(const QString& passcode);

    // Set by the caller before start.
    bool restoreSystemFiles = true;
    QString manifestSubstitute;

protected:
    void run() override;

protected slots:
    void backupUpdate(double pg, QString status1, QString status2);

private:
    bool tutorialTip;
    QSharedPointer<IOSDevice> device;
    QDir stagingDir;
    ProgressForm* form;
    backup2tool* tool = nullptr;
    QString passcode;
    bool systemMode;
};
