#include "itunes/BackupWriteJournal.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "common/FileUtils.h"
#include "common/StoppedWriteBox.h"
#include "common/ThrowText.h"
#include "itunes/BackupTempFiles.h"
#include "itunes/MBDBParser.h"

namespace {

const char kHeaderInodes[] = "tamberlinox backup write journal 1";
const char kHeaderContent[] = "tamberlinox backup write journal 2";
// A place's earlier file known by its size and modification time only.
const char kHeaderStamp[] = "tamberlinox backup write journal 3";
// The present form: a place's earlier file is known by its size and modification time, and by
// its content where a copy kept no time that tells.
const char kHeader[] = "tamberlinox backup write journal 4";
// A journal that no longer fits its folder is kept under this name with the files it names.
const char kKeptPrefix[] = "Tamberlinox-write.journal.kept-";
// Beside a journal set aside that cannot be read: the temporary files that stood when it was set
// aside (all it may name), under this prefix and the kept journal's own suffix.
const char kNamesPrefix[] = "Tamberlinox-write.journal.names-";
const char kNamesHeader[] = "tamberlinox kept temporaries 1";
// A folder standing where the journal belongs is moved aside under this name.
const char kAsidePrefix[] = "Tamberlinox-write.journal.aside-";
// A journal lists one move per stored file and the list; far below this in any real write.
const qint64 kMaxJournal = 64LL << 20;
// The largest file list that recovery reads to learn what its records list.
const qint64 kMaxList = 1LL << 30;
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
// and modification time (and by its SHA-256 where that is known), a link known by the SHA-256 of
// its target, or anything else.
struct Identity {
    enum Kind { None, File, Stat, Link, Other };
    Kind kind = Other;
    qint64 size = 0;
    QByteArray sha256;  // lower-case hexadecimal
    BackupWriteJournal::Stamp stamp;

    // The same nothing, link or file by content; a file by its stamp is compared by holds().
    bool operator==(const Identity& o) const {
        if (kind != o.kind || kind == Other || kind == Stat) return false;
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
                return "stat:" + QByteArray::number(size) + ':' + QByteArray::number(stamp.sec) + ':' +
                       QByteArray::number(stamp.nsec) + (sha256.isEmpty() ? QByteArray() : ':' + sha256);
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
        if ((f.size() == 4 || (f.size() == 5 && isHash(f.at(4)))) && f.first() == "stat") {
            bool okSec = false;
            bool okNsec = false;
            out->kind = Stat;
            out->size = f.at(1).toLongLong(&ok);
            out->stamp.size = out->size;
            out->stamp.sec = f.at(2).toLongLong(&okSec);
            out->stamp.nsec = f.at(3).toLongLong(&okNsec);
            if (f.size() == 5) out->sha256 = f.at(4);
            return ok && okSec && okNsec && out->size >= 0 && out->stamp.nsec >= 0 &&
                   out->stamp.nsec < 1000000000;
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

// How identify knows a regular file: by its content, by its stamp, or by both.
enum class Read { Content, Stamp, Both };

// What stands at name in dir (links not followed); a regular file as `read` asks.
Identity identify(int dir, const QByteArray& name, Read read = Read::Content) {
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
    if (read == Read::Stamp) {
        id.kind = Identity::Stat;
        id.size = st.st_size;
        id.stamp = BackupWriteJournal::Stamp::of(st);
        return id;
    }
    const UniqueFd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    qint64 size = 0;
    QByteArray sha256;
    if (!fd.ok() || !BackupWriteJournal::contentOf(fd.get(), &size, &sha256)) return id;
    id.size = size;
    id.sha256 = sha256;
    if (read == Read::Both) {
        // The stamp of what was read: a file that changed while it was read is not noted.
        struct stat after;
        if (::fstat(fd.get(), &after) != 0) return Identity();
        id.stamp = BackupWriteJournal::Stamp::of(st);
        const BackupWriteJournal::Stamp now = BackupWriteJournal::Stamp::of(after);
        if (now.size != size || now.size != id.stamp.size || now.sec != id.stamp.sec ||
            now.nsec != id.stamp.nsec)
            return Identity();
        id.kind = Identity::Stat;
        return id;
    }
    id.kind = Identity::File;
    return id;
}

// True when name in dir still holds what a journal noted there: nothing, the same link, or the
// same file. A file noted by its stamp is that file while its time, at the precision it was
// kept in, says so; where the time says nothing (a copy that reset or dropped it, or a file
// touched since), its content decides where the journal knows it.
bool holds(int dir, const QByteArray& name, const Identity& noted) {
    if (noted.kind != Identity::Stat) return identify(dir, name) == noted;
    const Identity now = identify(dir, name, Read::Stamp);
    if (now.kind != Identity::Stat || now.size != noted.size) return false;
    if (noted.stamp.heldBy(now.stamp)) return true;
    if (noted.sha256.isEmpty()) return false;
    const Identity content = identify(dir, name, Read::Content);
    return content.kind == Identity::File && content.size == noted.size && content.sha256 == noted.sha256;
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
    const bool byStamp = lines.first() == kHeaderStamp;
    if (!byInode && !byContent && !byStamp && lines.first() != kHeader) return false;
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
                   (!byContent && e.oldPlace.kind == Identity::File) ||
                   (e.oldPlace.kind == Identity::Stat && e.oldPlace.sha256.isEmpty() != byStamp)) {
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
bool readJournal(int dir, const QByteArray& name, QByteArray* bytes, qint64 limit = kMaxJournal) {
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > limit)
        return false;
    const UniqueFd fd(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return false;
    bytes->clear();
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes->append(buffer.constData(), int(n));
        if (bytes->size() > limit) return false;
    }
}

// What the list standing in root (the folder folder) lists: Manifest.mbdb where one stands,
// else Manifest.db (none: nothing).
enum class Listing { Read, Sealed, Unreadable };

// The stored files (by file id, lower-case) that the list standing in root lists: Read with
// *ids; Sealed for a Manifest.db encrypted whole (its records are out of reach without the
// backup's password); Unreadable for a damaged list or one that is no file.
Listing listedIds(int root, const QString& folder, QSet<QString>* ids) {
    ids->clear();
    struct stat st;
    QByteArray bytes;
    if (::fstatat(root, "Manifest.mbdb", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!readJournal(root, "Manifest.mbdb", &bytes, kMaxList)) return Listing::Unreadable;
        try {
            const MBDBParser::MBDBItemMap map = MBDBParser::parseMbdbThrow(bytes);
            for (auto it = map.items.constBegin(); it != map.items.constEnd(); ++it)
                ids->insert(it.key().toLower());
        } catch (const std::exception&) {
            return Listing::Unreadable;
        }
        return Listing::Read;
    }
    if (::fstatat(root, "Manifest.db", &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Listing::Read : Listing::Unreadable;
    // A plain database is read as it stands (immutable: nothing is written beside it).
    const UniqueFd fd(S_ISREG(st.st_mode)
                          ? ::openat(root, "Manifest.db", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                          : -1);
    char header[16];
    if (!fd.ok() || ::read(fd.get(), header, sizeof header) != ssize_t(sizeof header))
        return Listing::Unreadable;
    // Whole cipher blocks without a database's header: a list encrypted whole.
    if (std::memcmp(header, "SQLite format 3", sizeof header) != 0)
        return st.st_size % 16 == 0 ? Listing::Sealed : Listing::Unreadable;
    const QByteArray uri =
        "file:" + QUrl::toPercentEncoding(QDir(folder).absoluteFilePath(QStringLiteral("Manifest.db")), "/") +
        "?immutable=1";
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(uri.constData(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    sqlite3_stmt* rawStmt = nullptr;
    if (rc != SQLITE_OK ||
        sqlite3_prepare_v2(db.get(), "SELECT fileID FROM Files", -1, &rawStmt, nullptr) != SQLITE_OK)
        return Listing::Unreadable;
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(rawStmt, sqlite3_finalize);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        if (text) ids->insert(QString::fromUtf8(text).toLower());
    }
    return step == SQLITE_DONE ? Listing::Read : Listing::Unreadable;
}

// The name of the list of temporary files kept beside the journal set aside as keptName.
QByteArray namesOf(const QByteArray& keptName) {
    return kNamesPrefix + keptName.mid(int(sizeof kKeptPrefix) - 1);
}

// The temporary files a list beside a kept journal names; false when it is missing or cannot be
// read.
bool readNames(int root, const QByteArray& name, QSet<QString>* names) {
    QByteArray bytes;
    if (!readJournal(root, name, &bytes) || !bytes.endsWith('\n')) return false;
    const QList<QByteArray> lines = bytes.left(bytes.size() - 1).split('\n');
    if (lines.size() < 2 || lines.first() != kNamesHeader || lines.last() != "end") return false;
    for (int i = 1; i < lines.size() - 1; ++i) names->insert(QString::fromUtf8(lines.at(i)));
    return true;
}

// Writes the list of temporary files rels beside the journal set aside as keptName (complete
// and on the disk before it takes its name); false when that fails.
bool writeNames(int root, const QString& folder, const QByteArray& keptName, const QStringList& rels) {
    QByteArray text = QByteArray(kNamesHeader) + '\n';
    for (const QString& rel : rels) text += rel.toUtf8() + '\n';
    text += "end\n";
    const QByteArray name = namesOf(keptName);
    UniqueFd fd;
    QString temp;
    try {
        temp = BackupWriteJournal::newTempThrow(root, QDir(folder).absoluteFilePath(QFile::decodeName(name)),
                                                0644, &fd);
    } catch (const std::exception& e) {
        qWarning("BackupWriteJournal: %s", e.what());
        return false;
    }
    const QByteArray tempName = QFile::encodeName(lastComponent(temp));
    qint64 done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    if (done != text.size() || ::fsync(fd.get()) != 0 || !fd.close() ||
        ::renameat(root, tempName.constData(), root, name.constData()) != 0) {
        ::unlinkat(root, tempName.constData(), 0);
        return false;
    }
    ::fsync(root);
    return true;
}

// The temporary files that journals set aside name: they stay. Of a journal set aside that
// cannot be read, those that stood when it was set aside stay (the list beside it); where that
// list is missing, it may name any of them: then *all is set, and every temporary file stays.
// A list whose journal the user deleted goes.
QSet<QString> keptByAsideJournals(int root, bool* all) {
    QSet<QString> keep;
    *all = false;
    const QList<QByteArray> names = BackupTempFiles::namesIn(root, false);
    for (const QByteArray& name : names) {
        if (name.startsWith(kNamesPrefix)) {
            const QByteArray journal = kKeptPrefix + name.mid(int(sizeof kNamesPrefix) - 1);
            if (!names.contains(journal)) ::unlinkat(root, name.constData(), 0);
            continue;
        }
        if (!name.startsWith(kKeptPrefix)) continue;
        QByteArray bytes;
        QList<Entry> entries;
        if (!readJournal(root, name, &bytes) || !parse(bytes, &entries)) {
            if (!readNames(root, namesOf(name), &keep)) *all = true;
            continue;
        }
        for (const Entry& e : entries)
            if (!e.remove) keep.insert(e.from);
    }
    return keep;
}

// What stands at rel (relative to root), for the box: the path and its size; an empty path
// when nothing stands there.
StoppedWrite::Kept keptLine(int root, const QString& folder, const QString& rel) {
    QByteArray name;
    const UniqueFd dir = openParent(root, rel, &name);
    struct stat st;
    if (!dir.ok() || ::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {QDir(folder).absoluteFilePath(rel), S_ISREG(st.st_mode) ? qint64(st.st_size) : -1};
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
    return holds(dir.get(), to, e.oldPlace) ? State::ToDo : State::Misfit;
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

// Puts on the disk the folders that hold places (relative to root) and root itself; with many,
// the file system at once where its failures are reported. False with errno set when a sync
// fails; the others are synced all the same.
bool syncParents(int root, const QStringList& places) {
    if (places.size() >= kSyncFsFrom && BackupWriteJournal::syncfsReportsErrors()) return ::syncfs(root) == 0;
    int failure = 0;
    QSet<QString> done;
    for (const QString& rel : places) {
        const int slash = rel.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : rel.left(slash);
        if (done.contains(parent)) continue;
        done.insert(parent);
        if (parent.isEmpty()) continue;
        const UniqueFd fd(::openat(root, QFile::encodeName(parent).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if ((!fd.ok() || ::fsync(fd.get()) != 0) && failure == 0) failure = errno;
    }
    // The backup folder holds the list and the two-digit folders a write may have made.
    if (::fsync(root) != 0 && failure == 0) failure = errno;
    errno = failure;
    return failure == 0;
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
    mode &= 07777;
    // Relative to dirFd only the name is given; relative to the working folder the whole path.
    const int cut = dirFd == AT_FDCWD ? 0 : destination.lastIndexOf(QLatin1Char('/')) + 1;
    const QString stem = destination + QStringLiteral(".tlx-");
    const QByteArray localStem = native(stem.mid(cut));
    int error = EEXIST;
    const QByteArray six = g_tryRandomNames([&](const QByteArray& suffix) {
        const QByteArray local = localStem + suffix;
        *fd = UniqueFd(::openat(dirFd, local.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)));
        if (!fd->ok()) {
            error = errno;
            return error == EEXIST ? NameTry::InUse : NameTry::Failed;
        }
        // The umask may have taken some of the permissions away.
        const int mask = processUmask();
        if ((mask < 0 || (mode & unsigned(mask)) != 0) && ::fchmod(fd->get(), mode_t(mode)) != 0) {
            error = errno;
            fd->close();
            ::unlinkat(dirFd, local.constData(), 0);
            return NameTry::Failed;
        }
        return NameTry::Taken;
    });
    if (!six.isEmpty()) return stem + QString::fromLatin1(six);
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

bool BackupWriteJournal::sameContent(const QString& a, const QString& b) {
    qint64 sizes[2] = {0, 0};
    QByteArray hashes[2];
    const QString paths[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        const UniqueFd fd(::open(native(paths[i]).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            (i == 1 && st.st_size != sizes[0]) || !contentOf(fd.get(), &sizes[i], &hashes[i]))
            return false;
    }
    return sizes[0] == sizes[1] && hashes[0] == hashes[1];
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
        // What stands at the place now, by its size and time, and by its content for a copy that
        // keeps no time that tells: recovery only has to see it unchanged.
        const Identity oldPlace = dir >= 0 ? identify(dir, toName, Read::Both) : Identity();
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
    // whole file system at once where the kernel reports what that fails to write.
    int failure = 0;
    if (toSync.size() >= kSyncFsFrom && syncfsReportsErrors()) {
        if (::syncfs(root.get()) != 0) failure = errno;
    } else {
        for (const QString& from : toSync) {
            QByteArray fromName;
            const UniqueFd dir = openParent(root.get(), from, &fromName);
            const UniqueFd fd(
                dir.ok() ? ::openat(dir.get(), fromName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
            if (!fd.ok() || ::fsync(fd.get()) != 0) {
                failure = dir.ok() ? errno : ENOTDIR;
                break;
            }
        }
    }
    if (failure != 0)
        g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                        .arg(base.absolutePath(), QString::fromLocal8Bit(std::strerror(failure))));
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
    // The journal's name is on the disk before the first move; where it cannot be put there, the
    // write fails before it moves anything.
    if (::fsync(root.get()) != 0) {
        const int code = errno;
        ::unlinkat(root.get(), QFile::encodeName(fileName()).constData(), 0);
        g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(code))));
    }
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

UniqueFd BackupWriteJournal::openFolderOf(const QDir& folder, const QString& path, QByteArray* name) {
    const QDir base(cleanFolder(folder));
    const QString rel = relativeTo(base, path);
    if (!isPlace(rel)) return UniqueFd();
    const UniqueFd root = openFolder(base.absolutePath());
    return root.ok() ? openParent(root.get(), rel, name) : UniqueFd();
}

bool BackupWriteJournal::syncFolders(const QDir& folder, const QList<Move>& moves) {
    const QDir base(cleanFolder(folder));
    const UniqueFd root = openFolder(base.absolutePath());
    if (!root.ok()) return false;
    QStringList places;
    for (const Move& m : moves) places << relativeTo(base, m.to);
    return syncParents(root.get(), places);
}

bool BackupWriteJournal::finish(const QDir& folder) {
    const UniqueFd root = openFolder(cleanFolder(folder));
    if (!root.ok()) return false;
    ::unlinkat(root.get(), QFile::encodeName(fileName()).constData(), 0);
    return ::fsync(root.get()) == 0;
}

namespace {

QMutex g_kernelMutex;
QString g_kernelRelease;  // given by setKernelRelease; "" for the running kernel's

}  // namespace

bool BackupWriteJournal::syncfsReportsErrors(const QString& release) {
    static const QRegularExpression re(QStringLiteral("^(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch m = re.match(release);
    if (!m.hasMatch()) return false;
    const int major = m.captured(1).toInt();
    const int minor = m.captured(2).toInt();
    return major > 5 || (major == 5 && minor >= 8);
}

bool BackupWriteJournal::syncfsReportsErrors() {
    static const bool running = [] {
        struct utsname name;
        return ::uname(&name) == 0 && syncfsReportsErrors(QString::fromLatin1(name.release));
    }();
    const QMutexLocker lock(&g_kernelMutex);
    return g_kernelRelease.isEmpty() ? running : syncfsReportsErrors(g_kernelRelease);
}

void BackupWriteJournal::setKernelRelease(const QString& release) {
    const QMutexLocker lock(&g_kernelMutex);
    g_kernelRelease = release;
}

BackupWriteJournal::Stamp BackupWriteJournal::Stamp::of(const struct stat& st) {
    Stamp stamp;
    stamp.size = st.st_size;
#ifdef Q_OS_MACOS
    stamp.sec = st.st_mtimespec.tv_sec;
    stamp.nsec = st.st_mtimespec.tv_nsec;
#else
    stamp.sec = st.st_mtim.tv_sec;
    stamp.nsec = st.st_mtim.tv_nsec;
#endif
    return stamp;
}

bool BackupWriteJournal::Stamp::heldBy(const Stamp& now) const {
    if (size != now.size) return false;
    const qint64 second = 1000000000;
    // Far apart in seconds: no precision brings them together (and nanoseconds cannot overflow).
    if (now.sec - sec > 2 || sec - now.sec > 2) return false;
    const qint64 apart = (now.sec - sec) * second + (now.nsec - nsec);
    // A time noted in whole seconds (a file system that keeps no more) holds any of that second.
    if (nsec == 0 && now.sec == sec) return true;
    // The coarsest precision now's time is a multiple of; the noted time cut, rounded or rounded
    // up to it lies less than one step away.
    static const qint64 steps[] = {2 * second, second, 10000000, 1000000, 1000, 100, 1};
    for (const qint64 step : steps) {
        const bool multiple =
            step >= second ? now.nsec == 0 && (now.sec % (step / second)) == 0 : now.nsec % step == 0;
        if (multiple) return apart > -step && apart < step;
    }
    return false;
}

namespace {

// What a recovery found and did.
struct Outcome {
    QStringList failed;              // places that could not be completed, or that the journal no longer fits
    QList<StoppedWrite::Kept> kept;  // what was set aside now (path and size)
    bool unreadable = false;         // the journal set aside could not be read
    bool misfit = false;             // the journal no longer fits the folder
    // What was set aside may hold the rest of a write already partly in place (or, from a
    // journal that cannot be read, nobody knows): the box never calls it deletable then.
    bool needed = false;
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
            // aside, and every temporary file standing now stays while it does.
            const QByteArray aside = g_renameAside(root.get(), name, kKeptPrefix);
            qWarning("BackupWriteJournal: the journal in %s cannot be read; kept as %s",
                     qUtf8Printable(folder.absolutePath()),
                     aside.isEmpty() ? name.constData() : aside.constData());
            o->unreadable = true;
            o->needed = true;
            keepAll = true;
            const QString rel = QFile::decodeName(aside.isEmpty() ? name : aside);
            o->failed << folder.absoluteFilePath(rel);
            o->kept << keptLine(root.get(), folder.absolutePath(), rel);
            // What it may name is what stands now (not the files a live undo of this program
            // holds): those are noted beside it, so that later sweeps take all else.
            QStringList standing;
            BackupTempFiles::forEach(root.get(),
                                     [&](int dir, const QByteArray& temp, const QString& tempRel) {
                                         o->kept << keptLine(root.get(), folder.absolutePath(), tempRel);
                                         if (!BackupTempFiles::isHeld(dir, temp)) standing << tempRel;
                                     });
            if (!aside.isEmpty() && !writeNames(root.get(), folder.absolutePath(), aside, standing))
                qWarning("BackupWriteJournal: can not note the temporary files beside %s; all stay",
                         aside.constData());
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
                if (s == State::Done) o->needed = true;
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
                // The moves stand once on the disk; where that fails, the journal stays for the
                // next recovery (which finds them done), and the write counts as not completed.
                if (!syncParents(root.get(), moved)) {
                    qWarning("BackupWriteJournal: the moves in %s may not be on the disk: %s",
                             qUtf8Printable(folder.absolutePath()), std::strerror(errno));
                    for (const QString& place : moved) o->failed << folder.absoluteFilePath(place);
                }
                // Then the files the journal names for removal, once every move is done, each
                // only while it still holds what the journal knew there and no record of the
                // list now standing lists it (a list encrypted whole cannot tell: there the
                // journal's word and the file's content decide).
                QStringList removed;
                QSet<QString> listed;
                const Listing listing = o->failed.isEmpty() && !removals.isEmpty()
                                            ? listedIds(root.get(), folder.absolutePath(), &listed)
                                            : Listing::Read;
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
                    if (listing == Listing::Unreadable || listed.contains(lastComponent(e.to).toLower())) {
                        qWarning("BackupWriteJournal: %s may be listed by the file list; left",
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
                if (!syncParents(root.get(), removed)) {
                    qWarning("BackupWriteJournal: the removals in %s may not be on the disk: %s",
                             qUtf8Printable(folder.absolutePath()), std::strerror(errno));
                    for (const QString& place : removed) o->failed << folder.absoluteFilePath(place);
                }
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
                o->misfit = true;
                o->kept << keptLine(root.get(), folder.absolutePath(),
                                    QFile::decodeName(aside.isEmpty() ? name : aside));
                for (const Entry& e : entries)
                    if (!e.remove) o->kept << keptLine(root.get(), folder.absolutePath(), e.from);
            }
        }
    }
    o->kept.erase(std::remove_if(o->kept.begin(), o->kept.end(),
                                 [](const StoppedWrite::Kept& k) { return k.path.isEmpty(); }),
                  o->kept.end());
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
QString boxOf(const Outcome& o, const QDir& folder) {
    if (o.failed.isEmpty() && o.kept.isEmpty()) return QString();
    StoppedWrite facts;
    facts.journal = o.unreadable ? StoppedWrite::Journal::Unreadable
                    : o.misfit   ? StoppedWrite::Journal::NoLongerFits
                                 : StoppedWrite::Journal::NotCompleted;
    // A journal that cannot be read names no place: nobody can tell which records it changed.
    facts.recordsKnown = !o.unreadable;
    if (!o.unreadable) facts.disagreeing = o.failed;
    facts.folder = cleanFolder(folder);
    facts.kept = o.kept;
    facts.keptNeeded = o.needed;
    return g_stoppedWriteBox(facts);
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
    return boxOf(o, folder);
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
        return boxOf(o, folder);
    }
    Outcome o;
    recoverIn(folder, &o);
    return boxOf(o, folder);
}
