#include "device/WhatsAppTransfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QWidget>

#include <atomic>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/FolderRemoval.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/tipsutil.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/IOSRestoreWAMessagesThread.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteGuard.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/BackupWriteLock.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "itunes/MBDBParser.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

const char kStagingName[] = "wa";
const char kPrunedManifest[] = "Manifest-wa.db";

QString errorText(const std::exception& e) {
    return htmlEncode(QString::fromUtf8(e.what()));
}

std::function<void(const char*)>& stepHook() {
    static std::function<void(const char*)> hook;
    return hook;
}

void step(const char* name) {
    if (stepHook()) stepHook()(name);
}

// Files of a backup as they stood when an export read them, so that its write can tell
// whether another program changed one since: each by its kind, size, modification time and
// inode, and a regular file also by its content (size and SHA-256). The times tell only when
// they lie well before the note (a file written again within the same tick of a coarse clock
// keeps its time); otherwise, and wherever they differ, the content decides.
class StandingFiles {
public:
    // Notes path; shown names it in the box.
    void note(const QString& path, const QString& shown) {
        Noted n;
        n.path = path;
        n.shown = shown;
        ::clock_gettime(CLOCK_REALTIME, &n.notedAt);
        n.exists = ::lstat(QFile::encodeName(path).constData(), &n.st) == 0;
        if (n.exists && S_ISREG(n.st.st_mode)) n.content = contentOf(path, nullptr);
        m_files << n;
    }
    // The names of the noted files that changed since.
    QStringList changed() const {
        QStringList out;
        for (const Noted& n : m_files)
            if (!unchanged(n)) out << n.shown;
        return out;
    }

private:
    struct Noted {
        QString path;
        QString shown;
        struct timespec notedAt;
        bool exists = false;
        struct stat st;
        QByteArray content;  // size:SHA-256 of a regular file; "" when it could not be read
    };

    // size:SHA-256 of the regular file at path (no link followed); "" when it cannot be read.
    // Its status when opened into *st, when asked.
    static QByteArray contentOf(const QString& path, struct stat* st) {
        const UniqueFd fd(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat own;
        if (!fd.ok() || ::fstat(fd.get(), st ? st : &own) != 0 || !S_ISREG((st ? st : &own)->st_mode))
            return QByteArray();
        qint64 size = 0;
        QByteArray sha256;
        if (!BackupWriteJournal::contentOf(fd.get(), &size, &sha256)) return QByteArray();
        return QByteArray::number(size) + ':' + sha256;
    }

    static bool unchanged(const Noted& n) {
        struct stat now;
        const bool exists = ::lstat(QFile::encodeName(n.path).constData(), &now) == 0;
        if (exists != n.exists) return false;
        if (!exists) return true;
        if ((now.st_mode & S_IFMT) != (n.st.st_mode & S_IFMT)) return false;
#ifdef Q_OS_MACOS
        const struct timespec was = n.st.st_mtimespec;
        const struct timespec is = now.st_mtimespec;
#else
        const struct timespec was = n.st.st_mtim;
        const struct timespec is = now.st_mtim;
#endif
        const bool sameStatus = now.st_dev == n.st.st_dev && now.st_ino == n.st.st_ino &&
                                now.st_size == n.st.st_size && is.tv_sec == was.tv_sec &&
                                is.tv_nsec == was.tv_nsec;
        if (!S_ISREG(now.st_mode)) return sameStatus;
        if (now.st_size != n.st.st_size || n.content.isEmpty()) return false;
        if (sameStatus && was.tv_sec + kCoarseTick < n.notedAt.tv_sec) return true;
        return contentOf(n.path, nullptr) == n.content;
    }

    // Seconds within which a file's time may not tell a later write (coarse file-system clocks).
    static constexpr time_t kCoarseTick = 2;
    QList<Noted> m_files;
};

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

void WhatsAppTransfer::setStepHook(std::function<void(const char*)> hook) {
    stepHook() = std::move(hook);
}

QString WhatsAppTransfer::changedText(const QStringList& changed) {
    QStringList names;
    for (const QString& name : changed) names << htmlEncode(name);
    return QCoreApplication::translate("WhatsAppTransfer",
                                       "Another program changed the iTunes Backup while the messages were "
                                       "being prepared for it. Nothing was written into it; please export "
                                       "again. Changed:<br>%1")
        .arg(names.join(QStringLiteral("<br>")));
}

bool WhatsAppTransfer::copyOut(BackupManifest& backup) {
    ProgressForm& form = newForm();
    IOSLoadWAFromiTunesThread copy(&backup, form, m_device->cacheDir().absolutePath(), m_parent);
    // The merge reads the databases alone; the media already in the backup stay there.
    copy.setMediaLeftOut(true);
    return form.runStep(copy);
}

bool WhatsAppTransfer::intoITunesBackup(QSharedPointer<AbsWAMsgsSource> source, BackupManifest& backup,
                                        QStringList* notPutBack, QString* notUndone, bool removeCache) {
    step("start");
    // One writer from the first read to the last move: a second export (of another window or
    // another program) is refused here, before it copies anything or touches the cache.
    const BackupWriteLock lock(backup.folder, BackupWriteLock::Kind::Write);
    if (!lock.held()) {
        Tips::error(lock.busy()
                        ? (lock.ours() ? BackupWriteLock::ownWriteText() : BackupWriteLock::busyText())
                        : htmlEncode(QCoreApplication::translate("BackupManifest", "can not create %1. %2")
                                         .arg(backup.folder.absoluteFilePath(BackupWriteLock::fileName()),
                                              lock.error())));
        return false;
    }
    step("locked");
    // The cache is this run's alone while it holds the lock, and goes before the lock does.
    FolderRemoval removal(removeCache ? m_device->cacheDir().absolutePath() : QString());
    // A write another program stopped among its moves since the backup was opened is completed.
    const QString unfinished = BackupWriteJournal::recoverHeldBox(backup.folder);
    if (!unfinished.isEmpty()) {
        Tips::error(unfinished);
        return false;
    }
    // What the write replaces is noted as it stands now, before it is read: the file list and
    // the stored databases with their companions.
    StandingFiles standing;
    const bool twoHexFolders = MBDBParser::isIos10Mbdb(backup.folder);
    const QString listName = QLatin1String(twoHexFolders ? "Manifest.db" : "Manifest.mbdb");
    // A plain Manifest.db is read with its log.
    QStringList listNames{listName};
    if (twoHexFolders) listNames << listName + QStringLiteral("-wal");
    for (const QString& name : listNames) standing.note(backup.folder.absoluteFilePath(name), name);
    for (const Item& database : IOSMergeWAFiles2iTunesBKThread::whatsAppItems(
             backup.info.ProductVersion, QString(), QString(), QString(), {}, ItemsFor::Backup)) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const QString relativePath = database.relativePath + QLatin1String(suffix);
            standing.note(
                MBDBParser::getBKFilePath(backup.folder,
                                          MBDBParser::getFileHashName(database.domain, relativePath), false),
                database.domain + QLatin1Char('/') + relativePath);
        }
    }
    // The records the copy-out goes by were read when the backup was opened.
    if (backup.listChangedSinceRead()) {
        Tips::error(changedText({listName}));
        return false;
    }

    if (!copyOut(backup)) return false;
    // WhatsApp's containers without its store: the backup gets no store made up by this program.
    const QFileInfo store(m_device->whatsAppRootDir().absoluteFilePath(waplaces::chatStoragePath()));
    if (!store.isFile() || store.size() == 0) {
        Tips::error(IOSLoadWAFromiTunesThread::noWhatsAppDataText());
        return false;
    }
    step("copied");

    // The cache is the backup's throw-away copy: the media go into the backup from the source.
    if (!mergeIntoCopy(source, false)) return false;
    step("merged");
    const QList<Item> written = items(backup.info.ProductVersion, ItemsFor::Backup);
    // What the write replaces is kept first, so that a failure or a cancel leaves the backup
    // as it was.
    BackupWriteGuard undo(backup.folder, written);
    try {
        undo.prepareThrow(&lock);
    } catch (const std::exception& e) {
        Tips::error(errorText(e));
        return false;
    }
    std::atomic<bool> refused{false};
    const bool done = mergeIntoBackup(backup, written, &lock, [&standing, &refused]() {
        const QStringList changed = standing.changed();
        if (changed.isEmpty()) return QString();
        refused = true;
        return changedText(changed);
    });
    if (!done && refused) {
        // Nothing was moved: what stands is another program's, and an undo would lay the kept
        // files over it. The kept links that the other program's change left apart from their
        // places go with the sweep.
        undo.release();
        BackupWriteJournal::recoverHeld(backup.folder);
        return false;
    }
    if (!done) {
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
    // A write fails for a file it was given that is gone: a store without a search index gives
    // it none.
    m_merged.chatSearchPath = QFileInfo(merge.chatSearchPath).isFile() ? merge.chatSearchPath : QString();
    m_merged.domain = merge.domain;
    m_merged.files = merge.files;
    return true;
}

QList<WhatsAppTransfer::Item> WhatsAppTransfer::items(const QString& productVersion, ItemsFor use) const {
    return IOSMergeWAFiles2iTunesBKThread::whatsAppItems(productVersion, m_merged.chatStoragePath,
                                                         m_merged.chatSearchPath, m_merged.domain,
                                                         m_merged.files, use);
}

bool WhatsAppTransfer::mergeIntoBackup(BackupManifest& backup, const QList<Item>& items,
                                       const BackupWriteLock* lock, std::function<QString()> standingCheck) {
    ProgressForm& form = newForm();
    IOSMergeWAFiles2iTunesBKThread write(backup, items, form, m_parent);
    write.setWriteLock(lock);
    write.setStandingCheck(std::move(standingCheck));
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
