#include "itunes/BackupWriteJournal.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/ThrowText.h"
#include "itunes/MBDBParser.h"

namespace {

const char kHeaderInodes[] = "tamberlinox backup write journal 1";
const char kHeader[] = "tamberlinox backup write journal 2";
// A journal that no longer fits its folder is kept under this name with the files it names.
const char kKeptPrefix[] = "Tamberlinox-write.journal.kept-";
// A folder standing where the journal belongs is moved aside under this name.
const char kAsidePrefix[] = "Tamberlinox-write.journal.aside-";
const char kLockAsidePrefix[] = "Tamberlinox-write.lock.aside-";
// A journal lists one move per stored file and the list; far below this in any real write.
const qint64 kMaxJournal = 64LL << 20;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString cleanFolder(const QDir& folder) {
    return QDir::cleanPath(folder.absolutePath());
}

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

Fd openFolder(const QString& path) {
    return Fd(::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder that holds rel (a path of one or two components relative to root), opened without
// following a link; *name is rel's last component. Not ok when that folder is missing or a link.
Fd openParent(int root, const QString& rel, QByteArray* name) {
    const QStringList parts = rel.split(QLatin1Char('/'));
    for (const QString& p : parts)
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..")) return Fd();
    *name = QFile::encodeName(parts.last());
    if (parts.size() == 1) return Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (parts.size() != 2) return Fd();
    return Fd(::openat(root, QFile::encodeName(parts.first()).constData(),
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
    const Fd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

bool isTwoHex(const QString& name) {
    return name.size() == 2 && MBDBParser::isFileId(name + QString(38, QLatin1Char('0')));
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
    // A removal, not a move: the file newFile at `to` goes (an undo's journal names the files
    // its write added); from is then empty.
    bool remove = false;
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
        if (!byInode && fields.size() == 3 && fields.at(0) == "remove") {
            Entry e;
            e.remove = true;
            e.to = QString::fromUtf8(fields.at(1));
            // Only a stored file is ever removed, never a list.
            if (!Identity::parse(fields.at(2), &e.newFile) || e.newFile.kind != Identity::File ||
                !isPlace(e.to) || e.to.startsWith(QLatin1String("Manifest.")))
                return false;
            entries->append(e);
            continue;
        }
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
    const Fd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

// Renames name in dir to prefix + six random characters that nothing uses yet; the new name, or
// "" when that fails.
QByteArray setAside(int dir, const QByteArray& name, const char* prefix) {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray aside(prefix);
        for (int i = 0; i < 6; ++i) aside += chars[QRandomGenerator::global()->bounded(62)];
        struct stat st;
        if (::fstatat(dir, aside.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
        if (::renameat(dir, name.constData(), dir, aside.constData()) == 0) {
            ::fsync(dir);
            return aside;
        }
        return QByteArray();
    }
    return QByteArray();
}

// The names in dir (without "." and ".."); with folders, only those that are folders
// themselves (not links).
QList<QByteArray> namesIn(int dir, bool foldersOnly) {
    QList<QByteArray> out;
    // A new open of the folder: a duplicate descriptor would share (and use up) the reading
    // position of dir.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return out;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(copy));
    if (!d) {
        ::close(copy);
        return out;
    }
    while (const dirent* e = ::readdir(d.get())) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..") continue;
        if (foldersOnly) {
            struct stat st;
            if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        }
        out << name;
    }
    return out;
}

// Calls visit(folder fd, path relative to the backup folder) for every temporary file of a write
// in the backup folder and its two-digit sub-folders (a sub-folder that is a link is not
// entered).
template <class Visit>
void forEachTemp(int root, Visit visit) {
    auto visitDir = [&](int dir, const QString& prefix) {
        for (const QByteArray& name : namesIn(dir, false)) {
            const QString text = QFile::decodeName(name);
            if (!BackupWriteJournal::isTempName(text)) continue;
            struct stat st;
            if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
                continue;
            visit(dir, name, prefix + text);
        }
    };
    visitDir(root, QString());
    for (const QByteArray& sub : namesIn(root, true)) {
        const QString text = QFile::decodeName(sub);
        if (!isTwoHex(text)) continue;
        const Fd fd(::openat(root, sub.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.ok()) visitDir(fd.get(), text + QLatin1Char('/'));
    }
}

// The temporary files that journals set aside name: they stay.
QSet<QString> keptByAsideJournals(int root) {
    QSet<QString> keep;
    for (const QByteArray& name : namesIn(root, false)) {
        if (!name.startsWith(kKeptPrefix)) continue;
        QByteArray bytes;
        QList<Entry> entries;
        if (!readJournal(root, name, &bytes) || !parse(bytes, &entries)) continue;
        for (const Entry& e : entries)
            if (!e.remove) keep.insert(e.from);
    }
    return keep;
}

// Removes the temporary files of earlier runs (links are removed themselves, never followed),
// except those in keep.
void sweep(int root, const QString& folder, const QSet<QString>& keep, QStringList* failed) {
    forEachTemp(root, [&](int dir, const QByteArray& name, const QString& rel) {
        if (keep.contains(rel)) return;
        if (::unlinkat(dir, name.constData(), 0) == 0)
            qDebug("BackupWriteJournal: removed %s of an earlier run", qUtf8Printable(rel));
        else
            *failed << QDir(folder).absoluteFilePath(rel);
    });
}

// The place's state against the journal's entry: done, still to do, or neither.
enum class State { Done, ToDo, Misfit };

State stateOf(int root, const Entry& e) {
    QByteArray to;
    const Fd dir = openParent(root, e.to, &to);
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
    const Fd dir = openParent(root, toRel, &to);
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
        const Fd fd(::openat(root, QFile::encodeName(parent).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.ok()) ::fsync(fd.get());
    }
    // The backup folder holds the list and the two-digit folders a write may have made.
    ::fsync(root);
}

// --- the lock -----------------------------------------------------------------------------

struct HeldLock {
    int fd = -1;    // the locked lock file
    int root = -1;  // the backup folder
    bool guard = false;
    bool write = false;
    Qt::HANDLE guardThread = nullptr;  // the threads that hold the folder now
    Qt::HANDLE writeThread = nullptr;
};

QMutex& locksMutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, HeldLock>& locks() {
    static QHash<QString, HeldLock> held;
    return held;
}

}  // namespace

BackupWriteLock::BackupWriteLock(const QDir& folder, Kind kind) : m_key(cleanFolder(folder)), m_kind(kind) {
    QMutexLocker locker(&locksMutex());
    auto it = locks().find(m_key);
    const Qt::HANDLE thread = QThread::currentThreadId();
    if (it != locks().end()) {
        // This program already writes there: only the one write an undo guard waits for may
        // join it, and a check in a thread that holds the folder has nothing to complete (the
        // holder completed what it found when it took the folder).
        if (kind == Kind::Write && it->guard && !it->write) {
            it->write = true;
            it->writeThread = thread;
            m_held = true;
            m_joined = true;
        } else if (kind == Kind::Check && (it->guardThread == thread || it->writeThread == thread)) {
            m_held = true;
            m_nested = true;
        } else {
            m_busy = true;
        }
        return;
    }
    Fd root = openFolder(m_key);
    if (!root.ok()) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        // Nothing can be completed in a folder that cannot be opened; a read finds out itself.
        if (kind == Kind::Check) m_held = true;
        return;
    }
    const QByteArray name = QFile::encodeName(fileName());
    for (int attempt = 0; attempt < 16; ++attempt) {
        Fd fd(::openat(root.get(), name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.ok() && errno == ELOOP && ::unlinkat(root.get(), name.constData(), 0) == 0) {
            // A link under the lock's name is no lock of a writer: it goes itself, unfollowed.
            qWarning("BackupWriteLock: removed a link named like the lock in %s", qUtf8Printable(m_key));
            continue;
        }
        if (!fd.ok() && errno == EISDIR && !setAside(root.get(), name, kLockAsidePrefix).isEmpty()) {
            qWarning("BackupWriteLock: moved aside a folder named like the lock in %s",
                     qUtf8Printable(m_key));
            continue;
        }
        if (!fd.ok()) {
            const int error = errno;
            m_error = QString::fromLocal8Bit(std::strerror(error));
            // In a folder nobody may write into, nobody writes: a check goes on without a lock.
            if (kind == Kind::Check && (error == EROFS || error == EACCES || error == EPERM)) m_held = true;
            return;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                m_busy = true;
            else
                m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // A holder removes the lock file before it lets go: the lock counts only on the file
        // that still stands under the name.
        struct stat mine;
        struct stat named;
        if (::fstat(fd.get(), &mine) == 0 &&
            ::fstatat(root.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
            HeldLock held;
            held.fd = fd.release();
            held.root = root.release();
            held.guard = kind == Kind::Guard;
            held.write = kind == Kind::Write;
            held.guardThread = kind == Kind::Guard ? thread : nullptr;
            held.writeThread = kind == Kind::Write ? thread : nullptr;
            locks().insert(m_key, held);
            m_held = true;
            m_owner = true;
            return;
        }
    }
    m_busy = true;
}

BackupWriteLock::~BackupWriteLock() {
    if (!m_owner && !m_joined) return;
    QMutexLocker locker(&locksMutex());
    auto it = locks().find(m_key);
    if (it == locks().end()) return;
    if (m_joined) {
        it->write = false;
        it->writeThread = nullptr;
        return;
    }
    const QByteArray name = QFile::encodeName(fileName());
    ::unlinkat(it->root, name.constData(), 0);
    ::close(it->fd);
    ::close(it->root);
    locks().erase(it);
}

QString BackupWriteLock::fileName() {
    return QStringLiteral("Tamberlinox-write.lock");
}

QString BackupWriteLock::busyText() {
    return QCoreApplication::translate(
        "BackupWriteJournal",
        "Another program is writing into this iTunes Backup. Please try again when it has finished.");
}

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
    writeThrow(folder, moves, QStringList());
}

void BackupWriteJournal::writeThrow(const QDir& folder, const QList<Move>& moves,
                                    const QStringList& removals) {
    const QDir base(cleanFolder(folder));
    const Fd root = openFolder(base.absolutePath());
    if (!root.ok())
        g_throwText(QCoreApplication::translate("BackupManifest", "can not open %1. %2")
                        .arg(base.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const Move& m : moves) {
        const QString from = base.relativeFilePath(QDir::cleanPath(m.from));
        const QString to = base.relativeFilePath(QDir::cleanPath(m.to));
        QByteArray toName;
        const Fd dir = isPlace(to) && isTempOf(from, to) ? openParent(root.get(), to, &toName) : Fd();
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
    for (const QString& path : removals) {
        const QString to = base.relativeFilePath(QDir::cleanPath(path));
        QByteArray toName;
        const Fd dir = isPlace(to) && !to.startsWith(QLatin1String("Manifest."))
                           ? openParent(root.get(), to, &toName)
                           : Fd();
        const Identity standing = dir.ok() ? identify(dir.get(), toName) : Identity();
        // Nothing there is nothing to remove; anything but a file is never removed.
        if (standing.kind == Identity::None) continue;
        if (standing.kind != Identity::File)
            g_throwText(QStringLiteral("BackupWriteJournal: can not note the removal of %1.").arg(path));
        text += "remove\t" + to.toUtf8() + '\t' + standing.text() + '\n';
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
    const Fd root = openFolder(base.absolutePath());
    if (root.ok() && renameIn(root.get(), base.relativeFilePath(QDir::cleanPath(move.from)),
                              base.relativeFilePath(QDir::cleanPath(move.to))))
        return true;
    qWarning("BackupWriteJournal: can not move %s into place: %s", qUtf8Printable(move.to),
             std::strerror(errno));
    return false;
}

void BackupWriteJournal::syncFolders(const QDir& folder, const QList<Move>& moves) {
    const QDir base(cleanFolder(folder));
    const Fd root = openFolder(base.absolutePath());
    if (!root.ok()) return;
    QStringList places;
    for (const Move& m : moves) places << base.relativeFilePath(QDir::cleanPath(m.to));
    syncParents(root.get(), places);
}

void BackupWriteJournal::finish(const QDir& folder) {
    const Fd root = openFolder(cleanFolder(folder));
    if (!root.ok()) return;
    ::unlinkat(root.get(), QFile::encodeName(fileName()).constData(), 0);
    ::fsync(root.get());
}

QStringList BackupWriteJournal::recoverHeld(const QDir& folderIn) {
    const QDir folder(cleanFolder(folderIn));
    QStringList failed;
    const Fd root = openFolder(folder.absolutePath());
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
            const QByteArray aside = setAside(root.get(), name, kAsidePrefix);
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
            QList<Entry> removals;
            QStringList misfits;
            for (const Entry& e : entries) {
                if (e.remove) {
                    removals << e;
                    continue;
                }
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
                // Then the files the journal names for removal, each only while it still holds
                // what the journal knew there.
                QStringList removed;
                for (const Entry& e : failed.isEmpty() ? removals : QList<Entry>()) {
                    QByteArray place;
                    const Fd dir = openParent(root.get(), e.to, &place);
                    const Identity standing = dir.ok() ? identify(dir.get(), place) : Identity();
                    if (standing.kind == Identity::None) continue;
                    if (standing != e.newFile) {
                        qWarning("BackupWriteJournal: %s changed since it was to be removed; left",
                                 qUtf8Printable(e.to));
                        continue;
                    }
                    if (::unlinkat(dir.get(), place.constData(), 0) != 0) {
                        qWarning("BackupWriteJournal: can not remove %s: %s", qUtf8Printable(e.to),
                                 std::strerror(errno));
                        continue;
                    }
                    removed << e.to;
                }
                syncParents(root.get(), removed);
                if (failed.isEmpty()) {
                    if (::unlinkat(root.get(), name.constData(), 0) != 0)
                        failed << folder.absoluteFilePath(fileName());
                    ::fsync(root.get());
                }
            } else {
                // Places changed since the stop: nothing the journal names is deleted or moved.
                for (const Entry& e : entries) keep.insert(e.from);
                const QByteArray aside = setAside(root.get(), name, kKeptPrefix);
                qWarning("BackupWriteJournal: the journal in %s no longer fits the folder; kept as %s",
                         qUtf8Printable(folder.absolutePath()),
                         aside.isEmpty() ? name.constData() : aside.constData());
                failed << misfits;
            }
        }
    }
    keep.unite(keptByAsideJournals(root.get()));
    sweep(root.get(), folder.absolutePath(), keep, &failed);
    return failed;
}

QStringList BackupWriteJournal::recover(const QDir& folder, bool* busy) {
    if (busy) *busy = false;
    const BackupWriteLock lock(folder, BackupWriteLock::Kind::Check);
    if (lock.nested()) return QStringList();
    if (lock.held()) return recoverHeld(folder);
    if (busy) *busy = lock.busy();
    return QStringList{QDir(cleanFolder(folder)).absoluteFilePath(BackupWriteLock::fileName())};
}

QStringList BackupWriteJournal::recover(const QDir& folder) {
    return recover(folder, nullptr);
}

QString BackupWriteJournal::completeBeforeReading(const QDir& folder) {
    // A folder without a journal, a lock or a temporary file has nothing to complete, and a read
    // leaves it untouched.
    {
        const Fd root = openFolder(cleanFolder(folder));
        if (!root.ok()) return QString();
        struct stat st;
        bool pending =
            ::fstatat(root.get(), QFile::encodeName(fileName()).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            ::fstatat(root.get(), QFile::encodeName(BackupWriteLock::fileName()).constData(), &st,
                      AT_SYMLINK_NOFOLLOW) == 0;
        if (!pending)
            forEachTemp(root.get(), [&](int, const QByteArray&, const QString&) { pending = true; });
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
