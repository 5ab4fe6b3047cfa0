#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include <stdexcept>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/DiskFull.h"
#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "common/ThrowText.h"
#include "common/UndoGuards.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/IOSVersion.h"
#include "itunes/Keybag.h"
#include "itunes/MBDBParser.h"
#include "itunes/StoredFileWriters.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

enum class Entry { None, File, Link, Other };

// What stands at name in the open folder dir (or at the path name with AT_FDCWD), links not
// followed; a file's permissions in *mode when asked.
Entry entryAt(int dir, const QByteArray& name, mode_t* mode = nullptr) {
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Entry::None;
    if (mode) *mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) return Entry::File;
    if (S_ISLNK(st.st_mode)) return Entry::Link;
    return Entry::Other;
}

Entry entryAt(const QString& path, mode_t* mode = nullptr) {
    return entryAt(AT_FDCWD, QFile::encodeName(path), mode);
}

// The stored files and the file list a run writes. Each is written under a temporary name
// beside its place; once all are complete their moves into place are noted in the backup's
// journal and done, so that until then the backup stays as it was, and a run stopped among the
// moves is completed by the next write. Whatever is not handed to the journal is removed, with
// the folders the run made for it.
class PendingStoredFiles {
public:
    explicit PendingStoredFiles(const QDir& backupFolder)
        : m_folder(QDir::cleanPath(backupFolder.absolutePath())) {}
    ~PendingStoredFiles() {
        // A decrypted list not adopted is only the program's copy; it goes in any case.
        if (!m_plain.isEmpty()) QFile::remove(m_plain);
        if (m_journaled) return;
        for (const QString& temp : m_temps) QFile::remove(temp);
        if (!m_list.isEmpty()) QFile::remove(m_list);
    }
    PendingStoredFiles(const PendingStoredFiles&) = delete;
    PendingStoredFiles& operator=(const PendingStoredFiles&) = delete;

    // The temporary file written for stored by this run; empty when none.
    QString tempOf(const QString& stored) const { return m_temps.value(stored); }

    // The folder `named` (the backup folder, or one of its two-hex folders, as the run names
    // it), open without following a link, so that the files in it are looked at and made by
    // their names alone; -1 when it cannot be opened so (not made yet, or a link): the caller
    // then goes by path. Each folder is opened once.
    int folderFd(const QString& named) {
        const auto known = m_folderFds.constFind(named);
        if (known != m_folderFds.constEnd()) return known.value()->get();
        auto fd = std::make_shared<UniqueFd>(
            ::open(QFile::encodeName(named).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd->ok()) return -1;
        m_folderFds.insert(named, fd);
        return fd->get();
    }

    // A new temporary file beside stored (whose folder is made when missing), open for writing
    // in *fd; any earlier one of the same place goes. It has the permissions its place will
    // have: those of the file standing there (`standing`, `mode`), for a new stored file those of
    // the file list (a backup's files share their permissions). Throws std::runtime_error.
    QString newTempFor(const QString& stored, Entry standing, mode_t mode, UniqueFd* fd) {
        // A sub-folder of the backup that is a link would lead the file out of it. A folder
        // found sound once stays so while the write holds the backup's lock.
        const QString named = stored.left(stored.lastIndexOf(QLatin1Char('/')));
        if (!m_soundFolders.contains(named)) {
            const QString dir = QDir::cleanPath(QFileInfo(stored).absolutePath());
            const Entry folder = dir == m_folder ? Entry::Other : entryAt(dir);
            if (folder == Entry::Link || folder == Entry::File ||
                (folder == Entry::None && !m_created.makeFolder(dir)))
                g_throwText(IOSMergeWAFiles2iTunesBKThread::tr("can not overwrite %1").arg(stored));
            m_soundFolders.insert(named);
        }
        const auto earlier = m_temps.constFind(stored);
        if (earlier != m_temps.constEnd()) QFile::remove(earlier.value());
        const int dir = folderFd(named);
        const unsigned tempMode = standing == Entry::File ? mode : listMode();
        const QString temp = dir >= 0 ? BackupWriteJournal::newTempThrow(dir, stored, tempMode, fd)
                                      : BackupWriteJournal::newTempThrow(stored, tempMode, fd);
        m_temps.insert(stored, temp);
        m_written.remove(stored);
        if (standing == Entry::None)
            m_replacing.remove(stored);
        else
            m_replacing.insert(stored);
        return temp;
    }
    // What the writer learnt of stored's new file while it wrote it.
    void setWritten(const QString& stored, const BackupManifest::Written& written) {
        m_written.insert(stored, written);
    }

    // The place of the file list, known before the first stored file is written.
    void setListPlace(const QString& list) { m_listPlace = list; }
    // The new file list, written by the caller into the answered file beside its place; plain
    // is the new decrypted form of an encrypted list.
    QString newList() {
        m_list = BackupWriteJournal::newTempThrow(m_listPlace);
        return m_list;
    }
    void setListPlain(const QString& plain) { m_plain = plain; }
    const QString& listPlain() const { return m_plain; }

    // The moves into place in three groups: the new stored files first (listed nowhere until
    // the list moves, they change nothing a reader sees), then the replaced ones, and the list
    // last; each group sorted by place. What stood at each place is what the write found there
    // (the lock keeps it so).
    QList<QList<BackupWriteJournal::Move>> moves() const {
        QList<BackupWriteJournal::Move> added;
        QList<BackupWriteJournal::Move> replaced;
        std::vector<QHash<QString, QString>::const_iterator> byPlace;
        byPlace.reserve(size_t(m_temps.size()));
        for (auto it = m_temps.constBegin(); it != m_temps.constEnd(); ++it) byPlace.push_back(it);
        std::sort(byPlace.begin(), byPlace.end(),
                  [](const auto& a, const auto& b) { return a.key() < b.key(); });
        for (const auto& it : byPlace) {
            BackupWriteJournal::Move move{it.value(), it.key()};
            const auto written = m_written.constFind(it.key());
            if (written != m_written.constEnd()) {
                move.size = written->size;
                move.sha256 = written->sha256;
            }
            (m_replacing.contains(it.key()) ? replaced : added) << move;
        }
        QList<BackupWriteJournal::Move> list;
        if (!m_list.isEmpty()) list << BackupWriteJournal::Move{m_list, m_listPlace};
        return {added, replaced, list};
    }
    // The new file list takes the permissions of the list it replaces (the stored files had
    // theirs from the start).
    void adoptListMode() const {
        if (!m_list.isEmpty()) ::chmod(QFile::encodeName(m_list).constData(), listMode());
    }
    // From here on the files belong to the journal: they stay when the run ends.
    void journaled() {
        m_journaled = true;
        m_created.release();
    }

private:
    // The permissions of the file list standing, read once; 0644 without one.
    mode_t listMode() const {
        if (m_listMode < 0) {
            mode_t mode = 0;
            m_listMode = entryAt(m_listPlace, &mode) == Entry::File ? int(mode) : 0644;
        }
        return mode_t(m_listMode);
    }

    const QString m_folder;                             // the backup folder
    QHash<QString, QString> m_temps;                    // stored file -> its temporary file
    QSet<QString> m_replacing;                          // stored files whose place holds something
    QHash<QString, BackupManifest::Written> m_written;  // stored file -> its new content
    QString m_list;                                     // the new file list
    QString m_listPlace;                                // where it goes
    QString m_plain;                                    // an encrypted list's new decrypted form
    mutable int m_listMode = -1;
    CreatedPathsGuard m_created;
    QHash<QString, std::shared_ptr<UniqueFd>> m_folderFds;  // folders opened by folderFd
    QSet<QString> m_soundFolders;  // folders of stored files checked (or made) by this run, as named
    bool m_journaled = false;
};

std::function<void(const char*)>& stepHook() {
    static std::function<void(const char*)> hook;
    return hook;
}

void step(const char* name) {
    if (stepHook()) stepHook()(name);
}

}  // namespace

IOSMergeWAFiles2iTunesBKThread::_Item::_Item(QString itemDomain, QString itemLocalPath,
                                             QString itemRelativePath, bool itemOverwrite, bool itemClass4)
    : domain(std::move(itemDomain)),
      localPath(std::move(itemLocalPath)),
      relativePath(std::move(itemRelativePath)),
      overwrite(itemOverwrite),
      class4(itemClass4) {}

IOSMergeWAFiles2iTunesBKThread::IOSMergeWAFiles2iTunesBKThread(BackupManifest& manifest,
                                                               const QList<_Item>& items,
                                                               ProgressForm& progress, QObject* parent)
    : QThread(parent), m_manifest(manifest), m_items(items), m_progress(&progress) {}

IOSMergeWAFiles2iTunesBKThread::~IOSMergeWAFiles2iTunesBKThread() {
    wait();
}

void IOSMergeWAFiles2iTunesBKThread::setRemoveItems(const QList<_Item>& items) {
    m_removeItems = items;
}

bool IOSMergeWAFiles2iTunesBKThread::cancelled() const {
    return m_progress->isCancel() || isInterruptionRequested();
}

QList<IOSMergeWAFiles2iTunesBKThread::_Item> IOSMergeWAFiles2iTunesBKThread::whatsAppItems(
    const QString& productVersion, const QString& chatStoragePath, const QString& chatSearchPath,
    const QString& mediaDomain, const QHash<QString, QString>& files, ItemsFor use) {
    const bool appContainer = _IOSVersion(productVersion).compare(_IOSVersion(QStringLiteral("8.3"))) < 0;
    const bool companions = !(appContainer && use == ItemsFor::Restore);
    const QString dbDomain = appContainer ? waplaces::appDomain() : waplaces::groupDomain();
    const QString dbFolder =
        appContainer ? QLatin1String(waplaces::kDocuments) + QLatin1Char('/') : QString();
    QList<_Item> items;
    // A database goes with empty companions: the phone must not lay the frames of an old log
    // over the merged file.
    auto addDatabase = [&](const QString& local, const QString& name) {
        items << _Item(dbDomain, local, dbFolder + name, true, false);
        if (!companions || local.isEmpty() || !QFileInfo(local).isFile()) return;
        for (const char* suffix : {"-wal", "-shm"})
            items << _Item(dbDomain, local + QLatin1String(suffix), dbFolder + name + QLatin1String(suffix),
                           true, false);
    };
    addDatabase(chatStoragePath, QLatin1String(waplaces::kChatStorage));
    addDatabase(chatSearchPath, QLatin1String(waplaces::kChatSearch));

    const QString media = appContainer ? waplaces::appDomain() : mediaDomain;
    QStringList locals = files.keys();
    locals.sort();
    for (const QString& local : locals) items << _Item(media, local, files.value(local), false, false);
    return items;
}

void IOSMergeWAFiles2iTunesBKThread::setStepHook(std::function<void(const char*)> hook) {
    stepHook() = std::move(hook);
}

void IOSMergeWAFiles2iTunesBKThread::run() {
    // One writer at a time, from the first temporary file to the end of the journal (the lock
    // outlives `pending`, which removes what was not handed to the journal).
    const BackupWriteLock lock(m_manifest.folder, BackupWriteLock::Kind::Write, m_handedLock);
    if (!lock.held()) {
        m_progress->invokeErrorOccurred(
            lock.busy() ? (lock.ours() ? BackupWriteLock::ownWriteText() : BackupWriteLock::busyText())
                        : htmlEncode(QCoreApplication::translate("BackupManifest", "can not create %1. %2")
                                         .arg(m_manifest.folder.absoluteFilePath(BackupWriteLock::fileName()),
                                              lock.error())));
        return;
    }
    PendingStoredFiles pending(m_manifest.folder);
    try {
        m_progress->invokeUpdateProgress(tr("Transferring files..."), 0, QString());
        // An earlier write stopped among its moves is completed first, and what earlier runs
        // left behind goes.
        const QString box = BackupWriteJournal::recoverHeldBox(m_manifest.folder);
        if (!box.isEmpty()) {
            m_progress->invokeErrorOccurred(box);
            return;
        }
        // The records are those of the list as it now stands (a completed write may have put a
        // new one in place since the backup was opened): those of the files written and their
        // folders, or every one where records are removed by their paths.
        QList<QPair<QString, QString>> files;
        for (const _Item& item : qAsConst(m_items)) files.append(qMakePair(item.domain, item.relativePath));
        MBDBParser::MBDBItemMap map = m_removeItems.isEmpty() ? m_manifest.recordsForFilesThrow(files)
                                                              : m_manifest.currentRecordsThrow();
        MBDBParser::ProtectionClsKeyInfo cls3;
        MBDBParser::ProtectionClsKeyInfo cls4;
        const bool encrypted = m_manifest.info.IsEncrypted;
        if (encrypted) m_manifest.firstEncryptedItem(cls3, cls4);

        // The layout of the stored files, asked once: it stays while the folder is ours.
        const bool twoHexFolders = MBDBParser::isIos10Mbdb(m_manifest.folder);
        const QString listPlace = m_manifest.folder.absoluteFilePath(
            QLatin1String(twoHexFolders ? "Manifest.db" : "Manifest.mbdb"));
        pending.setListPlace(listPlace);
        // Where the stored files lie: the backup folder's path, with its separator.
        QString base = m_manifest.folder.absolutePath();
        if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
        const int n = m_items.size();
        // The form is told of a file when the share done moves on, or a tenth of a second after
        // the last one it showed: thousands of small files pass faster than it could draw them.
        QElapsedTimer shown;
        int shownPercent = -1;
        // The files handed to the helpers, for what they learnt of each.
        struct Handed {
            int at;
            QString stored;
            QString content;
        };
        StoredFileWriters writers;
        std::vector<Handed> handed;
        try {
            for (int i = 1; i <= n; ++i) {
                const _Item& item = m_items.at(i - 1);
                if (cancelled()) throw -1;
                // A file a helper could not write ends the run as the run's own failure would.
                if (writers.failed()) writers.finishThrow();
                const int percent = int(double(i) / n * 100.0);
                if (percent != shownPercent || shown.elapsed() >= 100) {
                    m_progress->invokeUpdateProgress(
                        QString(), percent,
                        tr("File: %1").arg(QFileInfo(QLatin1Char('/') + item.relativePath).fileName()));
                    shownPercent = percent;
                    shown.start();
                }
                if (item.relativePath.isEmpty() || item.localPath.isEmpty()) continue;
                const QString fileId = MBDBParser::getFileHashName(item.domain, item.relativePath);
                const QString stored =
                    twoHexFolders ? base + fileId.left(2) + QLatin1Char('/') + fileId : base + fileId;
                // A failed write names the file as the backup's record does, never the temporary
                // file it was written to.
                const QString named = item.domain + QLatin1Char('/') + item.relativePath;
                // The local file is opened once: what it is, its size and its content all come from
                // the one descriptor (a FIFO is not waited for). What is no file is skipped; a file
                // that cannot be opened fails only where it has to be read. A file the write was
                // given that is gone fails the write: the backup would lack what it was asked to hold.
                UniqueFd source(
                    ::open(QFile::encodeName(item.localPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                struct stat local;
                int openError = 0;
                if (!source.ok() || ::fstat(source.get(), &local) != 0) {
                    openError = errno;
                    const QFileInfo info(item.localPath);
                    if (openError == ENOENT && !info.exists() && !info.isSymLink())
                        g_throwText(
                            QCoreApplication::translate("BackupManifest", "can not open %1. %2")
                                .arg(item.localPath, QString::fromLocal8Bit(std::strerror(openError))));
                    if (!info.isFile()) continue;
                    local.st_mode = S_IFREG;
                    local.st_size = info.size();
                }
                if (!S_ISREG(local.st_mode)) continue;

                // A stored file that is kept stays as it is; any other is written under a temporary
                // name. Only a file that its record lists is kept: one that no record lists holds
                // bytes nothing vouches for (left by a write that was undone, under a key no record
                // names), so the file is written anew under the key its new record gets. A link
                // where the stored file belongs is no stored file: it is replaced itself, never
                // written through.
                mode_t standingMode = 0;
                const int slash = stored.lastIndexOf(QLatin1Char('/'));
                const int storedFolder = pending.folderFd(stored.left(slash));
                const Entry standing =
                    storedFolder >= 0
                        ? entryAt(storedFolder, QFile::encodeName(stored.mid(slash + 1)), &standingMode)
                        : entryAt(stored, &standingMode);
                if (standing == Entry::Other) g_throwText(tr("can not overwrite %1").arg(stored));
                auto record = map.items.constFind(fileId);
                const bool listed = record != map.items.constEnd() && !record->isFolder();
                const QString written = pending.tempOf(stored);
                const bool kept =
                    !item.overwrite && ((standing == Entry::File && listed) || !written.isEmpty());
                QString content = written.isEmpty() ? stored : written;
                // A replaced file keeps its record's protection class, and in an encrypted backup its
                // record's key when that unwraps, so that the list still in place reads it until the
                // new list moves in. A new record takes the item's class.
                const MBDBParser::ProtectionClsKeyInfo* key3 = &cls3;
                const MBDBParser::ProtectionClsKeyInfo* key4 = &cls4;
                MBDBParser::ProtectionClsKeyInfo own;
                int cls = item.class4 ? 4 : 3;
                if (!kept && listed) {
                    const int recorded = record->ProtectionClass;
                    if (recorded == 3 || recorded == 4) cls = recorded;
                    if (encrypted && record->EncryptionKey.val.size() == 44) {
                        own.key =
                            unwrapKeyForClass(m_manifest.keybag, recorded, record->EncryptionKey.val.mid(4));
                        if (!own.key.isEmpty()) {
                            cls = recorded;
                            own.protectionClass = recorded;
                            own.wrappedKey = record->EncryptionKey;
                            (cls == 4 ? key4 : key3) = &own;
                        }
                    }
                }
                const bool class4 = cls == 4;
                // The new file's time, for its record: from the descriptor it was written through, or
                // the time a helper gives the file.
                quint32 writtenTime = 0;
                if (!kept) {
                    if (openError != 0)
                        g_throwText(
                            QCoreApplication::translate("BackupManifest", "can not open %1. %2")
                                .arg(item.localPath, QString::fromLocal8Bit(std::strerror(openError))));
                    UniqueFd out;
                    content = pending.newTempFor(stored, standing, standingMode, &out);
                    // A class-4 record's digest is read from the written file at once: such a file is
                    // written here.
                    int at = -1;
                    if (!class4 && local.st_size <= StoredFileWriters::kLargest) {
                        StoredFileWriters::Job job{std::move(source), std::move(out), named, key3->key,
                                                   quint32(::time(nullptr))};
                        at = writers.add(job);
                        if (at >= 0) {
                            writtenTime = job.time;
                            handed.push_back(Handed{at, stored, content});
                        } else {
                            source = std::move(job.source);
                            out = std::move(job.out);
                        }
                    }
                    if (at < 0) {
                        pending.setWritten(
                            stored, BackupManifest::writeStoredFileThrow(source.get(), out.get(), named,
                                                                         class4 ? key4->key : key3->key));
                        struct stat st;
                        if (::fstat(out.get(), &st) != 0 || !out.close())
                            g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                                            .arg(named, g_ioErrorText(errno)));
                        writtenTime = quint32(st.st_mtime);
                    }
                } else if (!written.isEmpty()) {
                    // The file written for an earlier item of the same place is read for its record.
                    writers.finishThrow();
                }
                qDebug("%s", qUtf8Printable(QLatin1String("IOSMergeWAFiles2iTunesBKThread: ") + stored +
                                            QLatin1String(" ==> (") + item.domain + QLatin1String(") ") +
                                            item.relativePath));

                // A record keeps the key its kept stored file is encrypted with; a written file's
                // record gets the key (and class) it was written with.
                const bool withKeys = encrypted && (!kept || !listed);
                QString error;
                const bool appended =
                    kept ? MBDBParser::appendFile(map, class4, content, item.domain, item.relativePath,
                                                  qint64(local.st_size), withKeys ? key3 : nullptr,
                                                  withKeys ? key4 : nullptr, &error)
                         : MBDBParser::appendFile(map, class4, content, writtenTime, item.domain,
                                                  item.relativePath, qint64(local.st_size),
                                                  withKeys ? key3 : nullptr, withKeys ? key4 : nullptr,
                                                  &error);
                if (!appended) g_throwText(error);
                // The record of a file written now tells its size, also when it was listed before.
                if (!kept) map.items[fileId].Size = quint64(local.st_size);
                if (!kept) step("file");
            }
            writers.finishThrow();
        } catch (const std::exception&) {
            // A failure of the run's own is told after any earlier file's that a helper met.
            writers.finishThrow();
            throw;
        }
        // What the helpers learnt of each file they wrote, unless a later item of the same place
        // wrote it anew.
        for (const Handed& h : handed)
            if (pending.tempOf(h.stored) == h.content) pending.setWritten(h.stored, writers.written(h.at));

        if (!m_removeItems.isEmpty()) {
            for (auto it = map.items.begin(); it != map.items.end(); ++it) {
                for (const _Item& remove : m_removeItems) {
                    if (it->domain.toString().compare(remove.domain, Qt::CaseInsensitive) == 0 &&
                        it->relativePath.toString().startsWith(remove.relativePath, Qt::CaseInsensitive)) {
                        it->removed = true;
                        qDebug("IOSMergeWAFiles2iTunesBKThread, remove, bk:%s, path:%s",
                               qUtf8Printable(it.key()), qUtf8Printable(it->relativePath.toString()));
                    }
                }
            }
        }

        // A cancel confirmed while the last item was written still leaves the backup as it was.
        if (cancelled()) throw -1;
        QString plain;
        const QString list = pending.newList();
        MBDBParser::writeListThrow(map.items.values(), m_manifest, list, &plain);
        pending.setListPlain(plain);
        step("list");
        if (cancelled()) throw -1;
        if (m_standingCheck) {
            const QString refused = m_standingCheck();
            if (!refused.isEmpty()) {
                m_progress->invokeErrorOccurred(refused);
                return;
            }
        }

        // From the journal on, the run is completed before the backup is read or written
        // again if it stops here.
        pending.adoptListMode();
        const QList<QList<BackupWriteJournal::Move>> groups = pending.moves();
        QList<BackupWriteJournal::Move> moves;
        for (const QList<BackupWriteJournal::Move>& group : groups) moves << group;
        BackupWriteJournal::writeThrow(m_manifest.folder, moves);
        pending.journaled();
        step("journal");
        BackupWriteJournal::Mover mover(m_manifest.folder);
        for (const QList<BackupWriteJournal::Move>& group : groups) {
            for (const BackupWriteJournal::Move& move : group) {
                if (!mover.move(move)) {
                    m_progress->invokeErrorOccurred(tr("can not overwrite %1").arg(htmlEncode(move.to)));
                    return;
                }
                step("move");
            }
            // A group's renames are on the disk before the next group's begin; a sync that fails
            // fails the write as a failed move does (the journal completes it later).
            if (!group.isEmpty() && !BackupWriteJournal::syncFolders(m_manifest.folder, group))
                g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                                .arg(m_manifest.folder.absolutePath(), g_ioErrorText(errno)));
        }
        if (!BackupWriteJournal::finish(m_manifest.folder))
            g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                            .arg(m_manifest.folder.absolutePath(), g_ioErrorText(errno)));
        MBDBParser::adoptDecryptedList(m_manifest, pending.listPlain());
        m_progress->invokeSucceed(QString());
    } catch (int) {
        // Cancelled: nothing was moved, and the files written so far go with `pending`.
    } catch (const std::exception& e) {
        m_progress->invokeErrorOccurred(htmlEncode(QString::fromUtf8(e.what())));
    }
}
