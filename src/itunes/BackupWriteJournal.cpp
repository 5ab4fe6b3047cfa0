#include "itunes/BackupWriteJournal.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "common/FileUtils.h"
#include "common/ThrowText.h"
#include "itunes/BackupTempFiles.h"
#include "itunes/MBDBParser.h"

namespace {

const char kHeaderInodes[] = "tamberlinox backup write journal 1";
const char kHeaderContent[] = "tamberlinox backup write journal 2";
// The present form: a place's earlier file is known by its size and modification time.
const char kHeader[] = "tamberlinox backup write journal 3";
// A journal that no longer fits its folder is kept under this name with the files it names.
const char kKeptPrefix[] = "Tamberlinox-write.journal.kept-";
// A folder standing where the journal belongs is moved aside under this name.
const char kAsidePrefix[] = "Tamberlinox-write.journal.aside-";
// A journal lists one move per stored file and the list; far below this in any real write.
const qint64 kMaxJournal = 64LL << 20;
// From this many new files on, the file system is synced once instead of each file.
const int kSyncFsFrom = 8;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString cleanFolder(const QDir& folder) {
    return QDir::cleanPath(folder.absolutePath());
}

UniqueFd openFolder(const QString& path) {
    return UniqueFd(::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// rel names a place under a folder with no step that cleaning would change: no empty, "." or
// ".." component.
bool isCleanRelative(const QString& rel) {
    if (rel.isEmpty()) return false;
    int start = 0;
    for (;;) {
        const int slash = rel.indexOf(QLatin1Char('/'), start);
        const int end = slash < 0 ? rel.size() : slash;
        const int n = end - start;
        if (n == 0 || (n == 1 && rel.at(start) == QLatin1Char('.')) ||
            (n == 2 && rel.at(start) == QLatin1Char('.') && rel.at(start + 1) == QLatin1Char('.')))
            return false;
        if (slash < 0) return true;
        start = slash + 1;
    }
}

// path relative to base (a clean absolute folder), as QDir::relativeFilePath answers it, with a
// plain cut for the paths inside base that the moves name.
QString relativeTo(const QDir& base, const QString& path) {
    const QString root = base.absolutePath();
    auto inside = [&root](const QString& p) {
        return root != QLatin1String("/") && p.size() > root.size() + 1 &&
               p.at(root.size()) == QLatin1Char('/') && p.startsWith(root);
    };
    // A path that cleaning would not change is cut as it stands.
    if (inside(path) && isCleanRelative(path.mid(root.size() + 1))) return path.mid(root.size() + 1);
    const QString clean = QDir::cleanPath(path);
    return inside(clean) ? clean.mid(root.size() + 1) : base.relativeFilePath(clean);
}

// The folder that holds rel (a path of one or two components relative to root), opened without
// following a link, and borrowed: root itself, or the sub-folder kept open in *sub (named
// *subName), so that a row of places sorted by folder opens each folder once; *name is rel's
// last component. -1 when that folder is missing or a link, or rel is no such path.
int cachedParent(int root, const QString& rel, QByteArray* name, QString* subName, UniqueFd* sub) {
    if (!isCleanRelative(rel)) return -1;
    const int slash = rel.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        *name = QFile::encodeName(rel);
        return root;
    }
    if (rel.indexOf(QLatin1Char('/'), slash + 1) >= 0) return -1;
    *name = QFile::encodeName(rel.mid(slash + 1));
    const QStringRef folder = rel.leftRef(slash);
    if (!sub->ok() || *subName != folder) {
        *sub = UniqueFd(::openat(root, QFile::encodeName(folder.toString()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        *subName = sub->ok() ? folder.toString() : QString();
    }
    return sub->get();
}

// cachedParent's folder, owned: not ok when cachedParent finds none.
UniqueFd openParent(int root, const QString& rel, QByteArray* name) {
    QString subName;
    UniqueFd sub;
    const int dir = cachedParent(root, rel, name, &subName, &sub);
    if (dir < 0) return UniqueFd();
    return dir == root ? UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0)) : std::move(sub);
}

// The permissions the process's umask takes from new files, read once; -1 when unknown. The
// program never changes its umask.
int processUmask() {
    static const int mask = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:")) continue;
            bool ok = false;
            const int value = line.mid(6).trimmed().toInt(&ok, 8);
            return ok ? value : -1;
        }
        return -1;
    }();
    return mask;
}

// What stands at a name: nothing, a file known by its size and SHA-256, a file known by its size
// and modification time, a link known by the SHA-256 of its target, or anything else.
struct Identity {
    enum Kind { None, File, Stat, Link, Other };
    Kind kind = Other;
    qint64 size = 0;
    QByteArray sha256;  // lower-case hexadecimal
    qint64 mtimeSec = 0;
    qint64 mtimeNsec = 0;

    bool operator==(const Identity& o) const {
        if (kind != o.kind || kind == Other) return false;
        if (kind == Stat) {
            // A copy that kept only whole seconds (tar's older formats) still matches.
            return size == o.size && mtimeSec == o.mtimeSec &&
                   (mtimeNsec == o.mtimeNsec || mtimeNsec == 0 || o.mtimeNsec == 0);
        }
        return kind == None || (size == o.size && sha256 == o.sha256);
    }
    bool operator!=(const Identity& o) const { return !(*this == o); }

    QByteArray text() const {
        switch (kind) {
            case None:
                return "none";
            case File:
                return "file:" + QByteArray::number(size) + ':' + sha256;
            case Stat:
                return "stat:" + QByteArray::number(size) + ':' + QByteArray::number(mtimeSec) + ':' +
                       QByteArray::number(mtimeNsec);
            case Link:
                return "link:" + sha256;
            case Other:
                break;
        }
        return "other";
    }
    // A SHA-256 as the journal writes it: 64 lower-case hexadecimal digits.
    static bool isHash(const QByteArray& h) {
        if (h.size() != 64) return false;
        for (char c : h)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }
    static bool parse(const QByteArray& text, Identity* out) {
        const QList<QByteArray> f = text.split(':');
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
        if (f.size() == 4 && f.first() == "stat") {
            bool okSec = false;
            bool okNsec = false;
            out->kind = Stat;
            out->size = f.at(1).toLongLong(&ok);
            out->mtimeSec = f.at(2).toLongLong(&okSec);
            out->mtimeNsec = f.at(3).toLongLong(&okNsec);
            return ok && okSec && okNsec && out->size >= 0 && out->mtimeNsec >= 0 &&
                   out->mtimeNsec < 1000000000;
        }
        if (f.size() == 3 && f.first() == "file" && isHash(f.at(2))) {
            out->kind = File;
            out->size = f.at(1).toLongLong(&ok);
            out->sha256 = f.at(2);
            return ok && out->size >= 0;
        }
        return false;
    }
};

// What stands at name in dir (links not followed); a file by its content, or with byStat by its
// size and modification time.
Identity identify(int dir, const QByteArray& name, bool byStat = false) {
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
    if (byStat) {
        id.kind = Identity::Stat;
        id.size = st.st_size;
        id.mtimeSec = st.st_mtim.tv_sec;
        id.mtimeNsec = st.st_mtim.tv_nsec;
        return id;
    }
    const UniqueFd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    qint64 size = 0;
    QByteArray sha256;
    if (!fd.ok() || !BackupWriteJournal::contentOf(fd.get(), &size, &sha256)) return id;
    id.kind = Identity::File;
    id.size = size;
    id.sha256 = sha256;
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
    // "xx/" and a file id that begins with xx.
    if (rel.size() != 43 || rel.at(2) != QLatin1Char('/')) return false;
    const QString id = rel.mid(3);
    return MBDBParser::isFileId(id) && rel.leftRef(2).compare(id.leftRef(2), Qt::CaseInsensitive) == 0;
}

// The temporary name of a move onto to: to and one ".tlx-XXXXXX".
bool isTempOf(const QString& from, const QString& to) {
    if (from.size() != to.size() + 11 || !from.startsWith(to) ||
        !from.midRef(to.size(), 5).startsWith(QLatin1String(".tlx-")))
        return false;
    for (int i = to.size() + 5; i < from.size(); ++i) {
        const ushort c = from.at(i).unicode();
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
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
    const bool byContent = lines.first() == kHeaderContent;
    if (!byInode && !byContent && lines.first() != kHeader) return false;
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
                   !Identity::parse(fields.at(4), &e.oldPlace) ||
                   (byContent && e.oldPlace.kind == Identity::Stat) ||
                   (!byContent && e.oldPlace.kind == Identity::File)) {
            return false;
        }
        if (!isPlace(e.to) || !isTempOf(e.from, e.to)) return false;
        entries->append(e);
    }
    return true;
}

// The regular file name in dir, read whole (never through a link); false when it is none or
// too large for a journal. Its kind is known before it is opened, and the open never waits (a
// FIFO put in its place between the two is not read).
bool readJournal(int dir, const QByteArray& name, QByteArray* bytes) {
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > kMaxJournal)
        return false;
    const UniqueFd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// The temporary files that journals set aside name: they stay. A journal set aside that cannot
// be read may name any of them: then *all is set, and every temporary file stays.
QSet<QString> keptByAsideJournals(int root, bool* all) {
    QSet<QString> keep;
    *all = false;
    for (const QByteArray& name : BackupTempFiles::namesIn(root, false)) {
        if (!name.startsWith(kKeptPrefix)) continue;
        QByteArray bytes;
        QList<Entry> entries;
        if (!readJournal(root, name, &bytes) || !parse(bytes, &entries)) {
            *all = true;
            continue;
        }
        for (const Entry& e : entries)
            if (!e.remove) keep.insert(e.from);
    }
    return keep;
}

// What stands at rel (relative to root) as a line of the box: the path and its size.
QString keptLine(int root, const QString& folder, const QString& rel) {
    QByteArray name;
    const UniqueFd dir = openParent(root, rel, &name);
    struct stat st;
    if (!dir.ok() || ::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return QString();
    const QString path = QDir(folder).absoluteFilePath(rel);
    if (!S_ISREG(st.st_mode)) return path;
    return QCoreApplication::translate("BackupWriteJournal", "%1 (%2 bytes)")
        .arg(path, QLocale().toString(qlonglong(st.st_size)));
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
    return identify(dir.get(), to, e.oldPlace.kind == Identity::Stat) == e.oldPlace ? State::ToDo
                                                                                    : State::Misfit;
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
    if (places.size() >= kSyncFsFrom) {
        // Many folders: the file system at once.
        if (::syncfs(root) == 0) return;
    }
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
    UniqueFd fd;
    return newTempThrow(destination, 0600, &fd);
}

QString BackupWriteJournal::newTempThrow(const QString& destination, unsigned mode, UniqueFd* fd) {
    return newTempThrow(AT_FDCWD, destination, mode, fd);
}

QString BackupWriteJournal::newTempThrow(int dirFd, const QString& destination, unsigned mode, UniqueFd* fd) {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    mode &= 07777;
    // Relative to dirFd only the name is given; relative to the working folder the whole path.
    const int cut = dirFd == AT_FDCWD ? 0 : destination.lastIndexOf(QLatin1Char('/')) + 1;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        QString name = destination + QStringLiteral(".tlx-");
        for (int i = 0; i < 6; ++i) name += QLatin1Char(chars[QRandomGenerator::global()->bounded(62)]);
        const QByteArray local = native(name.mid(cut));
        *fd = UniqueFd(::openat(dirFd, local.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)));
        if (fd->ok()) {
            // The umask may have taken some of the permissions away.
            const int mask = processUmask();
            if ((mask < 0 || (mode & unsigned(mask)) != 0) && ::fchmod(fd->get(), mode_t(mode)) != 0) {
                error = errno;
                fd->close();
                ::unlinkat(dirFd, local.constData(), 0);
                break;
            }
            return name;
        }
        error = errno;
    }
    g_throwText(QCoreApplication::translate("BackupManifest", "can not create %1. %2")
                    .arg(destination, QString::fromLocal8Bit(std::strerror(error))));
}

bool BackupWriteJournal::contentOf(int fd, qint64* size, QByteArray* sha256, QByteArray* bytes) {
    // OpenSSL's SHA-256 uses the processor's own instructions where it has them.
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) return false;
    const size_t chunk = size_t(1) << 20;
    std::vector<char> buffer(bytes ? 0 : chunk);
    if (bytes) bytes->clear();
    qint64 total = 0;
    for (;;) {
        // The caller's bytes grow by whole chunks and are cut to the content at the end.
        if (bytes && qint64(bytes->size()) < total + qint64(chunk)) {
            if (total + qint64(chunk) > qint64(std::numeric_limits<int>::max())) return false;
            bytes->resize(int(std::min<qint64>(std::max<qint64>(total * 2, total + qint64(chunk)),
                                               std::numeric_limits<int>::max())));
        }
        char* const at = bytes ? bytes->data() + total : buffer.data();
        const ssize_t n = ::read(fd, at, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!EVP_DigestUpdate(ctx.get(), at, size_t(n))) return false;
        total += n;
    }
    if (bytes) bytes->resize(int(total));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), digest, &length)) return false;
    *size = total;
    *sha256 = QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    return true;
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
    const UniqueFd root = openFolder(base.absolutePath());
    if (!root.ok())
        g_throwText(QCoreApplication::translate("BackupManifest", "can not open %1. %2")
                        .arg(base.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
    QByteArray text = QByteArray(kHeader) + '\n';
    QStringList toSync;
    // The moves come sorted by place: each stored-file folder is opened once.
    QString subName;
    UniqueFd sub;
    for (const Move& m : moves) {
        const QString from = relativeTo(base, m.from);
        const QString to = relativeTo(base, m.to);
        QByteArray toName;
        const int dir =
            isPlace(to) && isTempOf(from, to) ? cachedParent(root.get(), to, &toName, &subName, &sub) : -1;
        const QByteArray fromName = QFile::encodeName(lastComponent(from));
        // The new file by its content: as its writer learnt it while writing, or read now.
        Identity newFile;
        struct stat st;
        if (dir >= 0 && m.size < 0) {
            newFile = identify(dir, fromName);
        } else if (dir >= 0 && ::fstatat(dir, fromName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(st.st_mode) && st.st_size == m.size && Identity::isHash(m.sha256)) {
            newFile.kind = Identity::File;
            newFile.size = m.size;
            newFile.sha256 = m.sha256;
        }
        // What stands at the place now, by its size and time: recovery only has to see it unchanged.
        const Identity oldPlace = dir >= 0 ? identify(dir, toName, true) : Identity();
        if (newFile.kind != Identity::File || oldPlace.kind == Identity::Other)
            g_throwText(
                QStringLiteral("BackupWriteJournal: can not note the move of %1 onto %2.").arg(m.from, m.to));
        text += "move\t" + from.toUtf8() + '\t' + to.toUtf8() + '\t' + newFile.text() + '\t' +
                oldPlace.text() + '\n';
        toSync << from;
    }
    int removalLines = 0;
    for (const QString& path : removals) {
        const QString to = relativeTo(base, path);
        QByteArray toName;
        const UniqueFd dir = isPlace(to) && !to.startsWith(QLatin1String("Manifest."))
                                 ? openParent(root.get(), to, &toName)
                                 : UniqueFd();
        const Identity standing = dir.ok() ? identify(dir.get(), toName) : Identity();
        // Nothing there is nothing to remove; anything but a file is never removed.
        if (standing.kind == Identity::None) continue;
        if (standing.kind != Identity::File)
            g_throwText(QStringLiteral("BackupWriteJournal: can not note the removal of %1.").arg(path));
        text += "remove\t" + to.toUtf8() + '\t' + standing.text() + '\n';
        ++removalLines;
    }
    text += "end\n";
    // The journal's reader takes what its writer writes.
    QList<Entry> check;
    if (!parse(text, &check) || check.size() != moves.size() + removalLines)
        g_throwText(QStringLiteral("BackupWriteJournal: the moves of %1 cannot be noted in a journal.")
                        .arg(base.absolutePath()));
    // Each new file is on the disk before the journal names it: synced once, or with many the
    // whole file system at once.
    bool synced = true;
    if (toSync.size() >= kSyncFsFrom) {
        synced = ::syncfs(root.get()) == 0;
    } else {
        for (const QString& from : toSync) {
            QByteArray fromName;
            const UniqueFd dir = openParent(root.get(), from, &fromName);
            const UniqueFd fd(
                dir.ok() ? ::openat(dir.get(), fromName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
            if (!fd.ok() || ::fsync(fd.get()) != 0) synced = false;
        }
    }
    if (!synced)
        g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                        .arg(base.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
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
    return Mover(folder).move(move);
}

BackupWriteJournal::Mover::Mover(const QDir& folder)
    : m_base(cleanFolder(folder)), m_root(openFolder(m_base.absolutePath())) {}

bool BackupWriteJournal::Mover::move(const Move& move) {
    if (m_root.ok()) {
        QByteArray to;
        const int dir = cachedParent(m_root.get(), relativeTo(m_base, move.to), &to, &m_subName, &m_sub);
        if (dir < 0) {
            errno = ENOTDIR;
        } else {
            const QByteArray from = QFile::encodeName(lastComponent(relativeTo(m_base, move.from)));
            if (::renameat(dir, from.constData(), dir, to.constData()) == 0) return true;
        }
    }
    qWarning("BackupWriteJournal: can not move %s into place: %s", qUtf8Printable(move.to),
             std::strerror(errno));
    return false;
}

void BackupWriteJournal::syncFolders(const QDir& folder, const QList<Move>& moves) {
    const QDir base(cleanFolder(folder));
    const UniqueFd root = openFolder(base.absolutePath());
    if (!root.ok()) return;
    QStringList places;
    for (const Move& m : moves) places << relativeTo(base, m.to);
    syncParents(root.get(), places);
}

void BackupWriteJournal::finish(const QDir& folder) {
    const UniqueFd root = openFolder(cleanFolder(folder));
    if (!root.ok()) return;
    ::unlinkat(root.get(), QFile::encodeName(fileName()).constData(), 0);
    ::fsync(root.get());
}

namespace {

// What a recovery found and did.
struct Outcome {
    QStringList failed;       // places that could not be completed, or that the journal no longer fits
    QStringList kept;         // what was set aside now, as lines of the box (path and size)
    bool unreadable = false;  // the journal set aside could not be read
};

void recoverIn(const QDir& folderIn, Outcome* o) {
    const QDir folder(cleanFolder(folderIn));
    const UniqueFd root = openFolder(folder.absolutePath());
    if (!root.ok()) return;
    QSet<QString> keep;
    const QByteArray name = QFile::encodeName(BackupWriteJournal::fileName());
    struct stat st;
    bool keepAll = false;
    if (::fstatat(root.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        QByteArray bytes;
        QList<Entry> entries;
        if (S_ISDIR(st.st_mode)) {
            // No write makes a folder of this name; one standing there is moved out of the way
            // with what it holds.
            const QByteArray aside = g_renameAside(root.get(), name, kAsidePrefix);
            if (aside.isEmpty())
                o->failed << folder.absoluteFilePath(BackupWriteJournal::fileName());
            else
                qWarning("BackupWriteJournal: a folder stood where the journal belongs in %s; moved to %s",
                         qUtf8Printable(folder.absolutePath()), aside.constData());
        } else if (!S_ISREG(st.st_mode) || !readJournal(root.get(), name, &bytes) ||
                   !parse(bytes, &entries)) {
            // A journal cut short, of a later version, too large, or no file at all (a link is
            // never followed, a FIFO never opened): what it names cannot be known, so it is set
            // aside, and every temporary file stays while it does.
            const QByteArray aside = g_renameAside(root.get(), name, kKeptPrefix);
            qWarning("BackupWriteJournal: the journal in %s cannot be read; kept as %s",
                     qUtf8Printable(folder.absolutePath()),
                     aside.isEmpty() ? name.constData() : aside.constData());
            o->unreadable = true;
            keepAll = true;
            const QString rel = QFile::decodeName(aside.isEmpty() ? name : aside);
            o->failed << folder.absoluteFilePath(rel);
            o->kept << keptLine(root.get(), folder.absolutePath(), rel);
            BackupTempFiles::forEach(root.get(), [&](int, const QByteArray&, const QString& temp) {
                o->kept << keptLine(root.get(), folder.absolutePath(), temp);
            });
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
                    o->failed << folder.absoluteFilePath(todo.at(i).to);
                    break;
                }
                syncParents(root.get(), moved);
                // Then the files the journal names for removal, each only while it still holds
                // what the journal knew there.
                QStringList removed;
                for (const Entry& e : o->failed.isEmpty() ? removals : QList<Entry>()) {
                    QByteArray place;
                    const UniqueFd dir = openParent(root.get(), e.to, &place);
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
                if (o->failed.isEmpty()) {
                    if (::unlinkat(root.get(), name.constData(), 0) != 0)
                        o->failed << folder.absoluteFilePath(BackupWriteJournal::fileName());
                    ::fsync(root.get());
                }
            } else {
                // Places changed since the stop: nothing the journal names is deleted or moved.
                for (const Entry& e : entries)
                    if (!e.remove) keep.insert(e.from);
                const QByteArray aside = g_renameAside(root.get(), name, kKeptPrefix);
                qWarning("BackupWriteJournal: the journal in %s no longer fits the folder; kept as %s",
                         qUtf8Printable(folder.absolutePath()),
                         aside.isEmpty() ? name.constData() : aside.constData());
                o->failed << misfits;
                o->kept << keptLine(root.get(), folder.absolutePath(),
                                    QFile::decodeName(aside.isEmpty() ? name : aside));
                for (const Entry& e : entries)
                    if (!e.remove) o->kept << keptLine(root.get(), folder.absolutePath(), e.from);
            }
        }
    }
    o->kept.removeAll(QString());
    bool asideUnreadable = false;
    keep.unite(keptByAsideJournals(root.get(), &asideUnreadable));
    if (keepAll || asideUnreadable) return;
    // A temporary file that cannot be removed (a backup on a medium that takes no change) is
    // harmless: no record names it. It is only logged.
    QStringList stuck;
    BackupTempFiles::sweep(root.get(), folder.absolutePath(), keep, &stuck);
    for (const QString& path : stuck)
        qWarning("BackupWriteJournal: can not remove %s of an earlier run", qUtf8Printable(path));
}

// The box of a recovery's outcome; "" when the folder can be read and written.
QString boxOf(const Outcome& o) {
    if (o.failed.isEmpty() && o.kept.isEmpty()) return QString();
    QString text;
    if (o.unreadable) {
        text =
            QCoreApplication::translate("BackupWriteJournal",
                                        "The iTunes Backup holds the journal of a write that was stopped "
                                        "before it ended, and the journal cannot be read. It was set aside; "
                                        "nothing it may name was moved or removed, and records may disagree "
                                        "with their stored files.");
    } else {
        QStringList names;
        for (const QString& path : o.failed) names << htmlEncode(path);
        text = QCoreApplication::translate(
                   "BackupWriteJournal",
                   "The iTunes Backup holds a write that was stopped before it ended and "
                   "could not be completed. These records disagree with their stored "
                   "files:<br>%1")
                   .arg(names.join(QStringLiteral("<br>")));
    }
    if (!o.kept.isEmpty()) {
        QStringList lines;
        for (const QString& line : o.kept) lines << htmlEncode(line);
        text += QStringLiteral("<br><br>") +
                QCoreApplication::translate("BackupWriteJournal",
                                            "These files of the stopped write are kept in the backup folder; "
                                            "nothing reads them, and you may delete them:<br>%1")
                    .arg(lines.join(QStringLiteral("<br>")));
    }
    return text;
}

}  // namespace

QStringList BackupWriteJournal::recoverHeld(const QDir& folder) {
    Outcome o;
    recoverIn(folder, &o);
    return o.failed;
}

QString BackupWriteJournal::recoverHeldBox(const QDir& folder) {
    Outcome o;
    recoverIn(folder, &o);
    return boxOf(o);
}

QString BackupWriteJournal::completeBeforeReading(const QDir& folderIn) {
    const QDir folder(cleanFolder(folderIn));
    // With no journal and no lock standing, no write was under way: a read leaves the folder
    // untouched. (A write that stopped before its journal leaves its lock file; the next write
    // sweeps its temporary files in any case.)
    bool journal = false;
    {
        const UniqueFd root = openFolder(folder.absolutePath());
        if (!root.ok()) return QString();
        struct stat st;
        journal =
            ::fstatat(root.get(), QFile::encodeName(fileName()).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!journal && ::fstatat(root.get(), QFile::encodeName(BackupWriteLock::fileName()).constData(), &st,
                                  AT_SYMLINK_NOFOLLOW) != 0)
            return QString();
    }
    const BackupWriteLock lock(folder, BackupWriteLock::Kind::Check);
    if (lock.nested()) return QString();
    if (lock.busy()) return lock.ours() ? BackupWriteLock::ownWriteText() : BackupWriteLock::busyText();
    if (!lock.held()) {
        // Without a journal there is nothing to complete, and a read needs no lock.
        if (!journal) return QString();
        Outcome o;
        o.failed << folder.absoluteFilePath(fileName());
        return boxOf(o);
    }
    Outcome o;
    recoverIn(folder, &o);
    return boxOf(o);
}
