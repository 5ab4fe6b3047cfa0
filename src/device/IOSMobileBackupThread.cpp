#include "device/IOSMobileBackupThread.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "common/DataFolder.h"
#include "common/FileUtils.h"
#include "common/PlistCFType.h"
#include "common/PrivateFolder.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/ServerBase.h"

namespace {

const char kLockdownHelpPath[] = "/tutorial/reset-lockdown-folder.html";
const char kItunesTutorialPath[] = "/tutorial/transfer-whatsapp-messages-with-itunes.html";
const char kRestoreApplicationsPlist[] = "/iTunesRestore/RestoreApplications.plist";

QString helpLink(const char* path) {
    return g_serverUrl(QLatin1String(path)).toString().toHtmlEscaped();
}

// The backup folder of a device inside the staging folder, or "" when the staging folder is
// not absolute or the device's udid is not one plain path component: a folder that the jobs
// may delete must lie inside the staging folder.
QString backupFolderOf(const QDir& staging, const QString& udid) {
    if (!staging.isAbsolute() || !safepath::isSafeFileName(udid)) return QString();
    return staging.absoluteFilePath(udid);
}

// A finished staged backup of the same iOS version is kept for the next backup to run into,
// unless something wrote into it since a backup last finished there (its stale marker stands):
// the phone would then send only what changed on its side and leave the rest as written here.
bool isReusable(const QDir& backupDir, const QString& productVersion) {
    const QFileInfo marker(iosbackup_stale_marker(backupDir.absolutePath()));
    if (marker.exists() || marker.isSymLink()) return false;
    const auto has = [&backupDir](const char* name) {
        return QFileInfo::exists(backupDir.absoluteFilePath(QLatin1String(name)));
    };
    if (!has("Status.plist")) return false;
    if (!has("Manifest.mbdb") && !has("Manifest.db")) return false;
    if (!has("Manifest.plist")) return false;

    const auto parse = [&backupDir](const char* name) {
        QFile f(backupDir.absoluteFilePath(QLatin1String(name)));
        if (!f.open(QIODevice::ReadOnly)) return PlistCFType();
        return PlistCFType::createCFPropertyList(f.readAll());
    };
    const PlistCFType status = parse("Status.plist");
    if (status.get(QStringLiteral("SnapshotState")).toString() != QLatin1String("finished")) return false;
    const PlistCFType manifest = parse("Manifest.plist");
    const PlistCFType version =
        manifest.get(QStringLiteral("Lockdown")).get(QStringLiteral("ProductVersion"));
    return !version.isNull() && version.toString() == productVersion;
}

// The text of an exception out of a protocol run.
QString textOf(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

const char kNoDevice[] = "backup2tool: No device found. Please restart your iPhone to try again.";

// A job that goes while its run is still on: the run is cancelled and waited for with the
// caller's events handled (the window keeps painting and its timers run), until it ends at
// its next check. The tool goes after its run.
void endJob(QThread& job, backup2tool* tool) {
    if (tool) tool->setCancel();
    if (job.isRunning()) {
        QEventLoop loop;
        // The signal may already have gone while the thread is still ending: the poll sees
        // its end then.
        QObject::connect(&job, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, &job] {
            if (job.isFinished()) loop.quit();
        });
        poll.start(20);
        if (!job.isFinished()) loop.exec();
    }
    job.wait();
    if (tool) tool->deleteLater();
}

// A staged backup is a whole phone backup, in the clear unless the phone encrypts it: the
// staging folder, the folder of all staging folders above it and the staged backup with all
// it holds are for this user only (folders 0700, files 0600), also what an older run left.
void makeStagingPrivate(const QDir& staging, const QString& backupPath) {
    const QString stagingPath = staging.absolutePath();
    const QString above = QFileInfo(stagingPath).absolutePath();
    if (above == iosbackup_temp_dir(QString()).absolutePath()) {
        QDir().mkpath(QFileInfo(above).absolutePath());
        g_mkpathPrivate(above);
        g_makePrivate(above);
    }
    g_mkpathPrivate(backupPath);
    g_makePrivate(stagingPath);
    g_makeTreePrivate(backupPath);
}

}  // namespace

QDir iosbackup_temp_dir(QString name) {
    const QString path = g_iosBackupStagingDirPath(name);
    return path.isEmpty() ? QDir() : QDir(path);
}

void iosbackup_clear_temp(QString name) {
    const QString path = g_iosBackupStagingDirPath(name);
    if (!path.isEmpty()) g_delDirCascade(path);
    QFile::remove(g_iosBackupStagingMarkerFilePath());
}

QString iosbackup_stale_marker(const QString& backupFolder) {
    return backupFolder + QLatin1String(".stale");
}

bool iosbackup_mark_stale(const QString& backupFolder) {
    if (backupFolder.isEmpty() || !QDir::isAbsolutePath(backupFolder)) return false;
    const QString path = iosbackup_stale_marker(backupFolder);
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return true;
        // The place is the program's own: whatever else stands there (a folder, a link, a
        // pipe) goes, a folder with what it holds and a link itself, never what it leads to.
        if (S_ISDIR(st.st_mode))
            g_delDirCascade(path);
        else
            ::unlink(name.constData());
    }
    // The file's being there is the mark; its text only says so to a reader.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char kText[] =
        "The backup beside this file was written to since a backup last finished in it.\n";
    const ssize_t written = ::write(fd, kText, sizeof(kText) - 1);
    Q_UNUSED(written);  // the mark stands whatever its text
    ::close(fd);
    return true;
}

// ---- the backup job --------------------------------------------------------------------------

IOSMobileBackupThread::IOSMobileBackupThread(bool withTutorialNote, QSharedPointer<IOSDevice> dev,
                                             bool includeNonAppData, QString tempName, ProgressForm& progress,
                                             QObject* parent)
    : QThread(parent),
      tutorialNote(withTutorialNote),
      device(std::move(dev)),
      form(&progress),
      stagingDir(iosbackup_temp_dir(tempName)),
      hook(QSharedPointer<FakeBackup2ToolHook>::create()) {
    hook->includeNonAppData = includeNonAppData;
    tool = new backup2tool(device->udid, stagingDir, hook, nullptr);
    // The tool lives in the caller's thread, as this object does: the cancel reaches it
    // directly, and its progress, emitted on the worker, comes here queued.
    connect(tool, &backup2tool::update, this, &IOSMobileBackupThread::backupUpdate);
    connect(form, &ProgressForm::userCancel, tool, &backup2tool::cancel);
}

IOSMobileBackupThread::~IOSMobileBackupThread() {
    endJob(*this, tool);
}

void IOSMobileBackupThread::backupUpdate(double pg, QString status1, QString status2) {
    form->invokeUpdateProgress(status1, int(pg), status2);
}

void IOSMobileBackupThread::run() {
    form->invokeUpdateProgress(QStringLiteral("Loading data from Device..."), 0, QString());
    const QString udid = device->udid;
    const QString backupPath = backupFolderOf(stagingDir, udid);
    const QString note = tutorialNote
                             ? tr("<br/><br/>Note: You can follow this <a href=\"%1\"><b>tutorial</b></a> "
                                  "to try.")
                                   .arg(helpLink(kItunesTutorialPath))
                             : tr("<br/><br/>Note: You can restart your device to try again.");
    if (backupPath.isEmpty()) {
        // A record whose udid would name a folder outside the staging folder is no device.
        form->invokeErrorOccurred(QLatin1String(kNoDevice) + note);
        return;
    }

    // A job cancelled (or going) before its run began contacts nothing.
    if (form->isCancel() || tool->isCancel()) return;

    for (const QString& id : bundleIds) hook->wantedBundles.insert(id);

    const QDir backupDir(backupPath);
    if (backupDir.exists() && !isReusable(backupDir, device->productVersion)) g_delDirCascade(backupPath);

    // A cancel confirmed while the phone was being prepared: nothing was started.
    if (form->isCancel() || tool->isCancel()) return;

    makeStagingPrivate(stagingDir, backupPath);
    // Until this run finishes, the folder is neither the last backup nor a new one.
    if (!iosbackup_mark_stale(backupPath)) {
        form->invokeErrorOccurred(tr("Cannot write %1.").arg(htmlEncode(iosbackup_stale_marker(backupPath))) +
                                  note);
        return;
    }
    // A restore list left on the phone by an earlier restore would limit what it backs up. The
    // run removes it on its own connection, after a cancelled conversation with the phone has
    // ended and never after a cancel, so that a phone slow to answer keeps no one waiting.
    _backup2tool_req req(backup2tool_backup);
    req.removeFirst << QLatin1String(kRestoreApplicationsPlist);
    QString msg;
    try {
        tool->runThrow(req);
        if (!tool->isCancel() && !form->isCancel()) QFile::remove(iosbackup_stale_marker(backupPath));
        // What the run left (its records database among them) stays private too.
        g_makeTreePrivate(backupPath);
        form->invokeSucceed(QString());
        return;
    } catch (const std::exception& e) {
        msg = textOf(e);
    } catch (...) {
        msg = QLatin1String(kNoDevice);
    }

    // The records of the failed backup go with its folder, uncommitted.
    hook->dnameDb.close();
    g_delDirCascade(backupPath);
    const bool lost = msg.contains(QLatin1String("Connection to device lost"), Qt::CaseInsensitive);
    if (lost || msg.contains(QLatin1String("until Setup is finished"), Qt::CaseInsensitive)) {
        msg = lost ? tr("Connection to device lost. Please try the following solutions: <br/><br/>")
                   : tr("Failed to connect your iPhone. Please try the following solutions: <br/><br/>");
        msg +=
            tr("A:<br/>Step 1) Restart your iPhone.<br/>Step 2) Connect your iPhone to iTunes to backup your "
               "iPhone on computer. <br/>Step 3) Run Tamberlinox software to try again. <br/><br/>");
        msg += tr("B:<br/>Step 1) Delete the lockdown folder from your computer.(<a href=\"%1\">How to</a>) "
                  "<br/>Step 2) Connect your iPhone to iTunes to backup your iPhone on computer.<br/>Step 3) "
                  "Run "
                  "Tamberlinox software to try again. <br/>")
                   .arg(helpLink(kLockdownHelpPath));
    }
    form->invokeErrorOccurred(msg + note);
}

// ---- the restore job -------------------------------------------------------------------------

IOSMobileRestoreThread::IOSMobileRestoreThread(bool withTutorialTip, QSharedPointer<IOSDevice> dev,
                                               QDir staging, bool optionMode, ProgressForm& progress,
                                               QObject* parent)
    : QThread(parent),
      tutorialTip(withTutorialTip),
      device(std::move(dev)),
      stagingDir(std::move(staging)),
      form(&progress),
      systemMode(optionMode) {
    tool = new backup2tool(device->udid, stagingDir, QSharedPointer<Backup2ToolHook>(), nullptr);
    connect(tool, &backup2tool::update, this, &IOSMobileRestoreThread::backupUpdate);
    connect(form, &ProgressForm::userCancel, tool, &backup2tool::cancel);
}

IOSMobileRestoreThread::~IOSMobileRestoreThread() {
    endJob(*this, tool);
}

void IOSMobileRestoreThread::setBackupPasscode(const QString& password) {
    passcode = password;
}

void IOSMobileRestoreThread::backupUpdate(double pg, QString status1, QString status2) {
    form->invokeUpdateProgress(status1, int(pg), status2);
}

void IOSMobileRestoreThread::run() {
    form->invokeUpdateProgress(tr("Transferring data to Device..."), 0, QString());
    const QString backupPath = backupFolderOf(stagingDir, device->udid);
    const QString note = tutorialTip
                             ? tr("<br/><br/>Tip: You can follow this <a href=\"%1\"><b>tutorial</b></a> "
                                  "to try.")
                                   .arg(helpLink(kItunesTutorialPath))
                             : tr("<br/><br/>Note: You can restart your device to try again.");
    if (backupPath.isEmpty()) {
        form->invokeErrorOccurred(QLatin1String(kNoDevice) + note);
        return;
    }
    if (form->isCancel() || tool->isCancel()) return;
    // The transfer merged files into the staged backup and wrote its pruned manifest.
    if (QFileInfo(backupPath).isDir()) makeStagingPrivate(stagingDir, backupPath);

    _backup2tool_req req(backup2tool_restore);
    req.systemMode = systemMode;
    req.restoreSystemFiles = restoreSystemFiles;
    req.restoreShouldReboot = true;
    req.restoreDontCopyBackup = true;
    req.restorePreserveSettings = true;
    req.removeItemsNotRestored = false;
    req.password = passcode;
    tool->manifestSubstitute = manifestSubstitute;

    QString msg;
    try {
        tool->runThrow(req);
        form->invokeSucceed(QString());
        return;
    } catch (const std::exception& e) {
        msg = textOf(e);
    } catch (...) {
        msg = QLatin1String(kNoDevice);
    }
    msg += note;
    // The phone refused the staged backup itself: it is of no further use.
    if (msg.contains(QLatin1String("MBErrorDomain/205"), Qt::CaseInsensitive)) g_delDirCascade(backupPath);
    form->invokeErrorOccurred(msg);
}
