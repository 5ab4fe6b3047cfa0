#include "itunes/BackupWriteJournal.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/ThrowText.h"
#include "itunes/MBDBParser.h"

namespace {

const char kHeader[] = "tamberlinox backup write journal 1";
// A journal lists one move per stored file and the list; far below this in any real write.
const qint64 kMaxJournal = 64LL << 20;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// The inode number of what stands at path (links not followed), 0 when nothing does.
quint64 inodeAt(const QString& path) {
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) return 0;
    return quint64(st.st_ino);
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

QString relativeTo(const QDir& folder, const QString& path) {
    return folder.relativeFilePath(path);
}

// Removes the temporary files of earlier runs in folder and its two-digit sub-folders (links
// are removed themselves, never followed), except those in keep.
void sweep(const QDir& folder, const QStringList& keep, QStringList* failed) {
    QStringList dirs{folder.absolutePath()};
    for (const QString& sub : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        if (isTwoHex(sub) && !QFileInfo(folder.absoluteFilePath(sub)).isSymLink())
            dirs << folder.absoluteFilePath(sub);
    for (const QString& dir : dirs) {
        const QDir d(dir);
        for (const QString& name : d.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
            if (!BackupWriteJournal::isTempName(name)) continue;
            const QString path = d.absoluteFilePath(name);
            if (keep.contains(path)) continue;
            if (::unlink(native(path).constData()) == 0)
                qDebug("BackupWriteJournal: removed %s of an earlier run", qUtf8Printable(path));
            else if (failed)
                *failed << path;
        }
    }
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

bool BackupWriteJournal::parse(const QByteArray& bytes, QList<Entry>* entries) {
    entries->clear();
    if (bytes.size() > kMaxJournal || !bytes.endsWith('\n')) return false;
    const QList<QByteArray> lines = bytes.left(bytes.size() - 1).split('\n');
    if (lines.size() < 2 || lines.first() != kHeader || lines.last() != "end") return false;
    for (int i = 1; i < lines.size() - 1; ++i) {
        const QList<QByteArray> fields = lines.at(i).split('\t');
        if (fields.size() != 5 || fields.at(0) != "move") return false;
        Entry e;
        e.from = QString::fromUtf8(fields.at(1));
        e.to = QString::fromUtf8(fields.at(2));
        bool okNew = false;
        bool okOld = false;
        e.newInode = fields.at(3).toULongLong(&okNew);
        e.oldInode = fields.at(4).toULongLong(&okOld);
        if (!okNew || !okOld || e.newInode == 0 || !isPlace(e.to) || !isTempOf(e.from, e.to)) return false;
        entries->append(e);
    }
    return true;
}

void BackupWriteJournal::writeThrow(const QDir& folder, const QList<Move>& moves) {
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const Move& m : moves) {
        const QString from = relativeTo(folder, m.from);
        const QString to = relativeTo(folder, m.to);
        const quint64 newInode = inodeAt(m.from);
        if (newInode == 0 || !isPlace(to) || !isTempOf(from, to))
            g_throwText(
                QStringLiteral("BackupWriteJournal: can not note the move of %1 onto %2.").arg(m.from, m.to));
        text += "move\t" + from.toUtf8() + '\t' + to.toUtf8() + '\t' + QByteArray::number(newInode) + '\t' +
                QByteArray::number(inodeAt(m.to)) + '\n';
    }
    text += "end\n";
    const QString path = folder.absoluteFilePath(fileName());
    QFile out(newTempThrow(path));
    const bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         out.write(text) == text.size() && out.flush() && ::fsync(out.handle()) == 0;
    out.close();
    if (!written || std::rename(native(out.fileName()).constData(), native(path).constData()) != 0) {
        const QString error = out.errorString();
        out.remove();
        g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2").arg(path, error));
    }
}

bool BackupWriteJournal::moveOne(const Move& move) {
    if (std::rename(native(move.from).constData(), native(move.to).constData()) == 0) return true;
    qWarning("BackupWriteJournal: can not move %s into place: %s", qUtf8Printable(move.to),
             std::strerror(errno));
    return false;
}

void BackupWriteJournal::finish(const QDir& folder) {
    QFile::remove(folder.absoluteFilePath(fileName()));
}

QStringList BackupWriteJournal::recover(const QDir& folder) {
    QStringList failed;
    QStringList keep;
    const QString path = folder.absoluteFilePath(fileName());
    struct stat st;
    if (::lstat(native(path).constData(), &st) == 0) {
        QList<Entry> entries;
        QFile in(path);
        const bool read = S_ISREG(st.st_mode) && st.st_size <= kMaxJournal && in.open(QIODevice::ReadOnly) &&
                          parse(in.readAll(), &entries);
        in.close();
        // Each move is either done (its place holds the new file) or still to do (the new file
        // waits beside a place that holds what it held then); anything else means the folder
        // changed since, and the journal no longer applies.
        bool applies = read;
        QList<Move> todo;
        for (const Entry& e : entries) {
            if (!applies) break;
            const Move m{folder.absoluteFilePath(e.from), folder.absoluteFilePath(e.to)};
            const quint64 at = inodeAt(m.to);
            const quint64 waiting = inodeAt(m.from);
            if (at == e.newInode && waiting == 0) continue;
            if (waiting == e.newInode && at == e.oldInode)
                todo << m;
            else
                applies = false;
        }
        if (applies) {
            qDebug("BackupWriteJournal: completing %d moves of an earlier write in %s", int(todo.size()),
                   qUtf8Printable(folder.absolutePath()));
            for (int i = 0; i < todo.size(); ++i) {
                if (moveOne(todo.at(i))) continue;
                for (int j = i; j < todo.size(); ++j) keep << todo.at(j).from;
                failed << todo.at(i).to;
                break;
            }
        } else {
            qWarning("BackupWriteJournal: the journal in %s no longer fits the folder; dropped",
                     qUtf8Printable(folder.absolutePath()));
        }
        if (failed.isEmpty() && !QFile::remove(path)) failed << path;
    }
    sweep(folder, keep, &failed);
    return failed;
}

QString BackupWriteJournal::completeBeforeReading(const QDir& folder) {
    const QStringList left = recover(folder);
    if (left.isEmpty()) return QString();
    QStringList names;
    for (const QString& path : left) names << htmlEncode(path);
    return QCoreApplication::translate("BackupWriteJournal",
                                       "The iTunes Backup holds a write that was stopped before it ended and "
                                       "could not be completed. These records disagree with their stored "
                                       "files:<br>%1")
        .arg(names.join(QStringLiteral("<br>")));
}

void BackupWriteJournal::discard(const QDir& folder) {
    const QString path = folder.absoluteFilePath(fileName());
    QList<Entry> entries;
    QFile in(path);
    if (in.open(QIODevice::ReadOnly) && in.size() <= kMaxJournal && parse(in.readAll(), &entries))
        for (const Entry& e : entries) QFile::remove(folder.absoluteFilePath(e.from));
    in.close();
    QFile::remove(path);
}
