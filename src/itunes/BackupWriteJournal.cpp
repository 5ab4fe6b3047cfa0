#include "itunes/BackupWriteJournal.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/ThrowText.h"
#include "itunes/BackupTempFiles.h"
#include "itunes/MBDBParser.h"

namespace {

const char kHeaderInodes[] = "tamberlinox backup write journal 1";
const char kHeader[] = "tamberlinox backup write journal 2";
// A journal that no longer fits its folder is kept under this name with the files it names.
const char kKeptPrefix[] = "Tamberlinox-write.journal.kept-";
// A folder standing where the journal belongs is moved aside under this name.
const char kAsidePrefix[] = "Tamberlinox-write.journal.aside-";
// A journal lists one move per stored file and the list; far below this in any real write.
const qint64 kMaxJournal = 64LL << 20;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString cleanFolder(const QDir& folder) {
    return QDir::cleanPath(folder.absolutePath());
}

UniqueFd openFolder(const QString& path) {
    return UniqueFd(::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder that holds rel (a path of one or two components relative to root), opened without
// following a link; *name is rel's last component. Not ok when that folder is missing or a link.
UniqueFd openParent(int root, const QString& rel, QByteArray* name) {
    const QStringList parts = rel.split(QLatin1Char('/'));
    for (const QString& p : parts)
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..")) return UniqueFd();
    *name = QFile::encodeName(parts.last());
    if (parts.size() == 1) return UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (parts.size() != 2) return UniqueFd();
    return UniqueFd(::openat(root, QFile::encodeName(parts.first()).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// What stands at a name: nothing, a file known by its size and SHA-256, a link known by the
// SHA-256 of its target, or anything else.
struct Identity {
    enum Kind { None, File, Link, Other };
    Kind kind = Other;
    qint64 size = 0;
    QByteArray sha256;  // lower-case hexadecimal

    bool operator==(const Identity& o) const {
        if (kind != o.kind || kind == Other) return false;
        return kind == None || (size == o.size && sha256 == o.sha256);
    }
    bool operator!=(const Identity& o) const { return !(*this == o); }

    QByteArray text() const {
        switch (kind) {
            case None:
                return "none";
            case File:
                return "file:" + QByteArray::number(size) + ':' + sha256;
            case Link:
                return "link:" + sha256;
            case Other:
                break;
        }
        return "other";
    }
    static bool parse(const QByteArray& text, Identity* out) {
        const QList<QByteArray> f = text.split(':');
        auto isHash = [](const QByteArray& h) {
            if (h.size() != 64) return false;
            for (char c : h)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
            return true;
        };
        if (f.size() == 1 && f.first() == "none") {
            out->kind = None;
            return true;
        }
        if (f.size() == 1 && f.first() == "other") {
            out->kind = Other;
            return true;
        }
        if (f.size() == 2 && f.first() == "link" && isHash(f.at(1))) {
            out->kind = Link;
            out->sha256 = f.at(1);
            return true;
        }
        bool ok = false;
        if (f.size() == 3 && f.first() == "file" && isHash(f.at(2))) {
            out->kind = File;
            out->size = f.at(1).toLongLong(&ok);
            out->sha256 = f.at(2);
            return ok && out->size >= 0;
        }
        return false;
    }
};

// What stands at name in dir (links not followed); with sync a file is also put on the disk.
Identity identify(int dir, const QByteArray& name, bool sync = false) {
    Identity id;
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) id.kind = Identity::None;
        return id;
    }
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(4096, '\0');
        const ssize_t n = ::readlinkat(dir, name.constData(), target.data(), size_t(target.size()));
        if (n < 0 || n >= target.size()) return id;
        id.kind = Identity::Link;
        id.sha256 = QCryptographicHash::hash(target.left(int(n)), QCryptographicHash::Sha256).toHex();
        return id;
    }
    if (!S_ISREG(st.st_mode)) return id;
    const UniqueFd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return id;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return id;
        if (n == 0) break;
        hash.addData(buffer.constData(), int(n));
        size += n;
    }
    if (sync && ::fsync(fd.get()) != 0) return id;
    id.kind = Identity::File;
    id.size = size;
    id.sha256 = hash.result().toHex();
    return id;
}

const QRegularExpression& tempSuffix() {
    // QTemporaryFile fills the six places from [A-Za-z0-9]; a file that an earlier version
    // enciphered onto such a name through a save file carries a second such suffix, and an
    // SQLite database under such a name may have left its companions.
    static const QRegularExpression re(
        QStringLiteral("\\.tlx-(undo-)?[A-Za-z0-9]{6}(\\.[A-Za-z0-9]{6})?(-journal|-wal|-shm)?$"));
    return re;
}

// A place a move may fill, relative to the backup folder: a file list, or a stored file in
// either layout.
bool isPlace(const QString& rel) {
    if (rel == QLatin1String("Manifest.db") || rel == QLatin1String("Manifest.mbdb")) return true;
    if (MBDBParser::isFileId(rel)) return true;
    const QStringList parts = rel.split(QLatin1Char('/'));
    return parts.size() == 2 && MBDBParser::isFileId(parts.at(1)) &&
           parts.at(0).compare(parts.at(1).left(2), Qt::CaseInsensitive) == 0;
}

// The temporary name of a move onto to: to and one ".tlx-XXXXXX".
bool isTempOf(const QString& from, const QString& to) {
    static const QRegularExpression re(QStringLiteral("^\\.tlx-[A-Za-z0-9]{6}$"));
    return from.startsWith(to) && re.match(from.mid(to.size())).hasMatch();
}

QString lastComponent(const QString& rel) {
    return rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1);
}

// One move as a journal holds it: paths relative to the backup folder, and what the new file
// and the place are. A journal of the first form knew both by inode numbers only.
struct Entry {
    QString from;
    QString to;
    Identity newFile;
    Identity oldPlace;
    bool byInode = false;
    quint64 newInode = 0;
    quint64 oldInode = 0;
};

bool parse(const QByteArray& bytes, QList<Entry>* entries) {
    entries->clear();
    if (bytes.size() > kMaxJournal || !bytes.endsWith('\n')) return false;
    const QList<QByteArray> lines = bytes.left(bytes.size() - 1).split('\n');
    if (lines.size() < 2 || lines.last() != "end") return false;
    const bool byInode = lines.first() == kHeaderInodes;
    if (!byInode && lines.first() != kHeader) return false;
    for (int i = 1; i < lines.size() - 1; ++i) {
        const QList<QByteArray> fields = lines.at(i).split('\t');
        if (fields.size() != 5 || fields.at(0) != "move") return false;
        Entry e;
        e.from = QString::fromUtf8(fields.at(1));
        e.to = QString::fromUtf8(fields.at(2));
        e.byInode = byInode;
        if (byInode) {
            bool okNew = false;
            bool okOld = false;
            e.newInode = fields.at(3).toULongLong(&okNew);
            e.oldInode = fields.at(4).toULongLong(&okOld);
            if (!okNew || !okOld || e.newInode == 0) return false;
        } else if (!Identity::parse(fields.at(3), &e.newFile) || e.newFile.kind != Identity::File ||
                   !Identity::parse(fields.at(4), &e.oldPlace)) {
            return false;
        }
        if (!isPlace(e.to) || !isTempOf(e.from, e.to)) return false;
        entries->append(e);
    }
    return true;
}

// The regular file name in dir, read whole (never through a link); false when it is none or
// too large for a journal.
bool readJournal(int dir, const QByteArray& name, QByteArray* bytes) {
    const UniqueFd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxJournal)
        return false;
    bytes->clear();
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes->append(buffer.constData(), int(n));
        if (bytes->size() > kMaxJournal) return false;
    }
}

// The temporary files that journals set aside name: they stay.
QSet<QString> keptByAsideJournals(int root) {
    QSet<QString> keep;
    for (const QByteArray& name : BackupTempFiles::namesIn(root, false)) {
        if (!name.startsWith(kKeptPrefix)) continue;
        QByteArray bytes;
        QList<Entry> entries;
        if (!readJournal(root, name, &bytes) || !parse(bytes, &entries)) continue;
        for (const Entry& e : entries) keep.insert(e.from);
    }
    return keep;
}

// The place's state against the journal's entry: done, still to do, or neither.
enum class State { Done, ToDo, Misfit };

State stateOf(int root, const Entry& e) {
    QByteArray to;
    const UniqueFd dir = openParent(root, e.to, &to);
    if (!dir.ok()) return State::Misfit;
    const QByteArray from = QFile::encodeName(lastComponent(e.from));
    if (e.byInode) {
        auto inodeAt = [&](const QByteArray& name) -> quint64 {
            struct stat st;
            return ::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? quint64(st.st_ino)
                                                                                         : 0;
        };
        const quint64 at = inodeAt(to);
        const quint64 waiting = inodeAt(from);
        if (at == e.newInode && waiting == 0) return State::Done;
        if (waiting == e.newInode && at == e.oldInode) return State::ToDo;
        return State::Misfit;
    }
    const Identity waiting = identify(dir.get(), from);
    if (waiting.kind == Identity::None)
        return identify(dir.get(), to) == e.newFile ? State::Done : State::Misfit;
    if (waiting != e.newFile) return State::Misfit;
    return identify(dir.get(), to) == e.oldPlace ? State::ToDo : State::Misfit;
}

bool renameIn(int root, const QString& fromRel, const QString& toRel) {
    QByteArray to;
    const UniqueFd dir = openParent(root, toRel, &to);
    if (!dir.ok()) {
        errno = ENOTDIR;
        return false;
    }
    const QByteArray from = QFile::encodeName(lastComponent(fromRel));
    return ::renameat(dir.get(), from.constData(), dir.get(), to.constData()) == 0;
}

void syncParents(int root, const QStringList& places) {
    QSet<QString> done;
    for (const QString& rel : places) {
        const int slash = rel.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : rel.left(slash);
        if (done.contains(parent)) continue;
        done.insert(parent);
        if (parent.isEmpty()) continue;
        const UniqueFd fd(::openat(root, QFile::encodeName(parent).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.ok()) ::fsync(fd.get());
    }
    // The backup folder holds the list and the two-digit folders a write may have made.
    ::fsync(root);
}

}  // namespace

QString BackupWriteJournal::fileName() {
    return QStringLiteral("Tamberlinox-write.journal");
}

QString BackupWriteJournal::newTempThrow(const QString& destination) {
    QTemporaryFile file(destination + QStringLiteral(".tlx-XXXXXX"));
    file.setAutoRemove(false);
    if (!file.open())
        g_throwText(QCoreApplication::translate("BackupManifest", "can not create %1. %2")
                        .arg(destination, file.errorString()));
    file.close();
    return file.fileName();
}

bool BackupWriteJournal::isTempName(const QString& name) {
    return tempSuffix().match(name).hasMatch();
}

void BackupWriteJournal::writeThrow(const QDir& folder, const QList<Move>& moves) {
    const QDir base(cleanFolder(folder));
    const UniqueFd root = openFolder(base.absolutePath());
    if (!root.ok())
        g_throwText(QCoreApplication::translate("BackupManifest", "can not open %1. %2")
                        .arg(base.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const Move& m : moves) {
        const QString from = base.relativeFilePath(QDir::cleanPath(m.from));
        const QString to = base.relativeFilePath(QDir::cleanPath(m.to));
        QByteArray toName;
        const UniqueFd dir =
            isPlace(to) && isTempOf(from, to) ? openParent(root.get(), to, &toName) : UniqueFd();
        // The new file is on the disk before the journal names it.
        const Identity newFile =
            dir.ok() ? identify(dir.get(), QFile::encodeName(lastComponent(from)), true) : Identity();
        const Identity oldPlace = dir.ok() ? identify(dir.get(), toName) : Identity();
        if (newFile.kind != Identity::File || oldPlace.kind == Identity::Other)
            g_throwText(
                QStringLiteral("BackupWriteJournal: can not note the move of %1 onto %2.").arg(m.from, m.to));
        text += "move\t" + from.toUtf8() + '\t' + to.toUtf8() + '\t' + newFile.text() + '\t' +
                oldPlace.text() + '\n';
    }
    text += "end\n";
    const QString path = base.absoluteFilePath(fileName());
    QFile out(newTempThrow(path));
    const bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         out.write(text) == text.size() && out.flush() && ::fsync(out.handle()) == 0;
    out.close();
    const QByteArray tempName = QFile::encodeName(QFileInfo(out.fileName()).fileName());
    if (!written || ::renameat(root.get(), tempName.constData(), root.get(),
                               QFile::encodeName(fileName()).constData()) != 0) {
        const QString error = out.errorString();
        out.remove();
        g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2").arg(path, error));
    }
    // The journal's name is on the disk before the first move.
    ::fsync(root.get());
}

bool BackupWriteJournal::moveOne(const QDir& folder, const Move& move) {
    const QDir base(cleanFolder(folder));
    const UniqueFd root = openFolder(base.absolutePath());
    if (root.ok() && renameIn(root.get(), base.relativeFilePath(QDir::cleanPath(move.from)),
                              base.relativeFilePath(QDir::cleanPath(move.to))))
        return true;
    qWarning("BackupWriteJournal: can not move %s into place: %s", qUtf8Printable(move.to),
             std::strerror(errno));
    return false;
}

void BackupWriteJournal::syncFolders(const QDir& folder, const QList<Move>& moves) {
    const QDir base(cleanFolder(folder));
    const UniqueFd root = openFolder(base.absolutePath());
    if (!root.ok()) return;
    QStringList places;
    for (const Move& m : moves) places << base.relativeFilePath(QDir::cleanPath(m.to));
    syncParents(root.get(), places);
}

void BackupWriteJournal::finish(const QDir& folder) {
    const UniqueFd root = openFolder(cleanFolder(folder));
    if (!root.ok()) return;
    ::unlinkat(root.get(), QFile::encodeName(fileName()).constData(), 0);
    ::fsync(root.get());
}

QStringList BackupWriteJournal::recoverHeld(const QDir& folderIn) {
    const QDir folder(cleanFolder(folderIn));
    QStringList failed;
    const UniqueFd root = openFolder(folder.absolutePath());
    if (!root.ok()) return failed;
    QSet<QString> keep;
    const QByteArray name = QFile::encodeName(fileName());
    struct stat st;
    if (::fstatat(root.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        QByteArray bytes;
        QList<Entry> entries;
        if (S_ISDIR(st.st_mode)) {
            // No write makes a folder of this name; one standing there is moved out of the way
            // with what it holds.
            const QByteArray aside = g_renameAside(root.get(), name, kAsidePrefix);
            if (aside.isEmpty())
                failed << folder.absoluteFilePath(fileName());
            else
                qWarning("BackupWriteJournal: a folder stood where the journal belongs in %s; moved to %s",
                         qUtf8Printable(folder.absolutePath()), aside.constData());
        } else if (!S_ISREG(st.st_mode) || !readJournal(root.get(), name, &bytes) ||
                   !parse(bytes, &entries)) {
            // A link (removed itself, never followed) or a damaged journal names nothing.
            qWarning("BackupWriteJournal: the journal in %s cannot be read; removed",
                     qUtf8Printable(folder.absolutePath()));
            if (::unlinkat(root.get(), name.constData(), 0) != 0)
                failed << folder.absoluteFilePath(fileName());
        } else {
            // Each move is either done (its place holds the new file) or still to do (the new
            // file waits beside a place that holds what it held then); anything else means the
            // folder changed since, and the journal no longer applies.
            QList<Entry> todo;
            QStringList misfits;
            for (const Entry& e : entries) {
                const State s = stateOf(root.get(), e);
                if (s == State::ToDo) todo << e;
                if (s == State::Misfit) misfits << folder.absoluteFilePath(e.to);
            }
            if (misfits.isEmpty()) {
                qDebug("BackupWriteJournal: completing %d moves of an earlier write in %s", int(todo.size()),
                       qUtf8Printable(folder.absolutePath()));
                QStringList moved;
                for (int i = 0; i < todo.size(); ++i) {
                    if (renameIn(root.get(), todo.at(i).from, todo.at(i).to)) {
                        moved << todo.at(i).to;
                        continue;
                    }
                    qWarning("BackupWriteJournal: can not move %s into place: %s",
                             qUtf8Printable(todo.at(i).to), std::strerror(errno));
                    for (int j = i; j < todo.size(); ++j) keep.insert(todo.at(j).from);
                    failed << folder.absoluteFilePath(todo.at(i).to);
                    break;
                }
                syncParents(root.get(), moved);
                if (failed.isEmpty()) {
                    if (::unlinkat(root.get(), name.constData(), 0) != 0)
                        failed << folder.absoluteFilePath(fileName());
                    ::fsync(root.get());
                }
            } else {
                // Places changed since the stop: nothing the journal names is deleted or moved.
                for (const Entry& e : entries) keep.insert(e.from);
                const QByteArray aside = g_renameAside(root.get(), name, kKeptPrefix);
                qWarning("BackupWriteJournal: the journal in %s no longer fits the folder; kept as %s",
                         qUtf8Printable(folder.absolutePath()),
                         aside.isEmpty() ? name.constData() : aside.constData());
                failed << misfits;
            }
        }
    }
    keep.unite(keptByAsideJournals(root.get()));
    BackupTempFiles::sweep(root.get(), folder.absolutePath(), keep, &failed);
    return failed;
}

namespace {

// recoverHeld, taking the folder's lock first; when another writer holds it nothing is touched,
// *busy is set and the answer names the lock file. Called in a thread whose own guard or write
// holds the folder, it does nothing and answers nothing.
QStringList recover(const QDir& folder, bool* busy) {
    if (busy) *busy = false;
    const BackupWriteLock lock(folder, BackupWriteLock::Kind::Check);
    if (lock.nested()) return QStringList();
    if (lock.held()) return BackupWriteJournal::recoverHeld(folder);
    if (busy) *busy = lock.busy();
    return QStringList{QDir(cleanFolder(folder)).absoluteFilePath(BackupWriteLock::fileName())};
}

}  // namespace

QString BackupWriteJournal::completeBeforeReading(const QDir& folder) {
    // A folder without a journal, a lock or a temporary file has nothing to complete, and a read
    // leaves it untouched.
    {
        const UniqueFd root = openFolder(cleanFolder(folder));
        if (!root.ok()) return QString();
        struct stat st;
        bool pending =
            ::fstatat(root.get(), QFile::encodeName(fileName()).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            ::fstatat(root.get(), QFile::encodeName(BackupWriteLock::fileName()).constData(), &st,
                      AT_SYMLINK_NOFOLLOW) == 0;
        if (!pending)
            BackupTempFiles::forEach(root.get(),
                                     [&](int, const QByteArray&, const QString&) { pending = true; });
        if (!pending) return QString();
    }
    bool busy = false;
    const QStringList left = recover(folder, &busy);
    if (busy) return BackupWriteLock::busyText();
    if (left.isEmpty()) return QString();
    QStringList names;
    for (const QString& path : left) names << htmlEncode(path);
    return QCoreApplication::translate("BackupWriteJournal",
                                       "The iTunes Backup holds a write that was stopped before it ended and "
                                       "could not be completed. These records disagree with their stored "
                                       "files:<br>%1")
        .arg(names.join(QStringLiteral("<br>")));
}
