#pragma once
// The last step of a write into a backup folder is a row of moves: each new stored file and
// the new file list, written complete under temporary names beside their places, are renamed
// into place. Before the first move the row is written down in a journal in the folder, so that
// a write stopped among the moves (a crash, a failed move) is completed before the folder is
// read or written again, and a record never stays apart from its stored file. The journal knows
// each new file by its content (size and SHA-256, learnt by its writer while writing it) and
// each place by what stood there (a file by its size and modification time, which a copy made
// with cp -a, rsync or tar keeps at some precision, and by its content, which decides where a
// copy kept no time), so that it still applies to a copy of the folder; every path
// it names is resolved inside the folder without following a link in any component. A journal
// that no longer fits the folder, or that cannot be read (cut short, of a later version, too
// large, no file at all), is set aside with everything it may name, never deleted: of one that
// cannot be read, the temporary files that stood when it was set aside, noted beside it, while
// later sweeps take what later writes leave. A removal a journal names is done only once its
// moves are, while the file holds what the journal knew and no record of the list standing
// lists it (where the list can be read). Recovery also removes the
// temporary files that earlier runs left ("<name>.tlx-XXXXXX" and their SQLite companions); a
// read does so only when a journal or a lock file shows that a write was under way.
//
// One program at a time writes into a backup folder (BackupWriteLock); the temporary files of
// writes that stopped before their journal are found and removed by BackupTempFiles.
#include <QByteArray>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

#include <sys/stat.h>

#include "common/FileUtils.h"
#include "itunes/BackupWriteLock.h"

class BackupWriteJournal {
public:
    // One move, by absolute paths: the temporary file and its place.
    struct Move {
        Move() = default;
        Move(QString moveFrom, QString moveTo, qint64 newSize = -1, QByteArray newSha256 = QByteArray())
            : from(std::move(moveFrom)), to(std::move(moveTo)), size(newSize), sha256(std::move(newSha256)) {}
        QString from;
        QString to;
        // The new file's size and SHA-256 (lower-case hexadecimal) as its writer learnt them
        // while writing it; with size -1 writeThrow reads the file to learn them.
        qint64 size = -1;
        QByteArray sha256;
    };

    // What a file's status tells of it: its size and modification time.
    struct Stamp {
        qint64 size = -1;
        qint64 sec = 0;
        qint64 nsec = 0;
        static Stamp of(const struct stat& st);
        // True when now is the file this stamp noted, as far as the status tells: the same size,
        // and this time at the precision now's time is kept in. A copy of a folder keeps times
        // at the precision of its file system or tool (100 ns, 1 us, 10 ms, whole seconds, the
        // even seconds of FAT, cut or rounded up), and a time kept that way answers for the
        // file; a time that differs says nothing either way.
        bool heldBy(const Stamp& now) const;
    };

    // The journal's name in the backup folder.
    static QString fileName();

    // A new empty file "<destination>.tlx-XXXXXX" beside destination (whose folder must exist),
    // left in place. Throws std::runtime_error (UTF-8).
    static QString newTempThrow(const QString& destination);
    // The same, answering the new file open for writing in *fd; it is made with the permissions
    // mode, all of them, whatever the process's umask would take away.
    static QString newTempThrow(const QString& destination, unsigned mode, UniqueFd* fd);
    // The same in the open folder dirFd, which holds destination (a path for the answer and
    // failure texts): the new file is made relative to it, its folders not looked up again.
    static QString newTempThrow(int dirFd, const QString& destination, unsigned mode, UniqueFd* fd);
    // True for a name that a write gives its temporary files, with or without an SQLite
    // companion's suffix.
    static bool isTempName(const QString& name);
    // Reads fd to its end: its size and SHA-256 (lower-case hexadecimal), and with bytes the
    // content itself (hashed as it is read, so that what the caller reads is what was hashed).
    // False when a read or the hash fails.
    static bool contentOf(int fd, qint64* size, QByteArray* sha256, QByteArray* bytes = nullptr);
    // True when both regular files can be read and hold the same bytes.
    static bool sameContent(const QString& a, const QString& b);

    // Writes the journal of moves (complete and on the disk before it takes its name, which it
    // takes over any journal standing there), after each temporary file is on the disk. Throws
    // std::runtime_error (UTF-8).
    // The new files are put on the disk here, once each (with many, the file system at once
    // where the kernel reports its failures); a place's earlier file is noted by its size,
    // modification time and content. A journal its reader would refuse is never written.
    static void writeThrow(const QDir& folder, const QList<Move>& moves);
    // The same, naming also files to remove after the moves (an undo's journal: the stored
    // files its write added). Each is known by what stands there now, and is removed only while
    // it still holds that; a removal whose place holds nothing is left out.
    static void writeThrow(const QDir& folder, const QList<Move>& moves, const QStringList& removals);
    // Renames one file into place (a link standing there is replaced itself; no link in the
    // way is followed). False when it fails; the journal and the files not yet moved then stay.
    static bool moveOne(const QDir& folder, const Move& move);
    // Renames files into place one after another as moveOne does, keeping the backup folder and
    // the last stored-file folder open: a row of moves sorted by place opens each folder once.
    class Mover {
    public:
        explicit Mover(const QDir& folder);
        // moveOne of one move.
        bool move(const Move& move);

    private:
        QDir m_base;
        UniqueFd m_root;
        QString m_subName;  // the stored-file folder m_sub holds open
        UniqueFd m_sub;
    };
    // The folder inside folder that holds path (a place a move may fill), opened without
    // following a link in any component, with *name set to path's last component; not ok when
    // path is no such place or its folder is missing or a link.
    static UniqueFd openFolderOf(const QDir& folder, const QString& path, QByteArray* name);
    // Puts on the disk the folders that hold the places of moves (their renames stand then).
    // False when a sync fails (errno tells why): the moves may not stand, and the write fails
    // as a failed move does.
    static bool syncFolders(const QDir& folder, const QList<Move>& moves);
    // Every move is done: the journal goes. False when its removal could not be put on the disk
    // (errno tells why): a recovery then finds every move done and removes it again, but the
    // disk failed a write, and so does the write.
    static bool finish(const QDir& folder);

    // Whether syncfs reports the errors of writing the file system's data back (Linux 5.8 on;
    // an earlier kernel answers success all the same, so each file is synced instead): read
    // once from uname. A kernel release given here is taken instead ("" again: the running
    // kernel's); tests reach the road of older kernels so.
    static bool syncfsReportsErrors();
    static void setKernelRelease(const QString& release);
    // The same for one release text ("5.8.0-63-generic").
    static bool syncfsReportsErrors(const QString& release);

    // What every write does first, holding the folder's lock: a journal whose moves still fit
    // the folder is completed; one that no longer does is set aside with every file it names
    // (nothing of it is deleted); then the temporary files of earlier runs go. Answers the
    // places that could not be completed, or the places of a journal set aside now.
    static QStringList recoverHeld(const QDir& folder);
    // recoverHeld, answering the text (rich, translated) of the one box that tells what could
    // not be completed and what was set aside; "" when nothing was.
    static QString recoverHeldBox(const QDir& folder);
    // What every road that reads a backup folder does before it reads the file list: a write
    // stopped among its moves is completed. Answers "" when the folder can be read; otherwise
    // the text (rich, translated) of the one box that tells the user the backup holds an
    // unfinished write and which records disagree, or that another program writes into it now;
    // nothing of the folder may be read then.
    static QString completeBeforeReading(const QDir& folder);
};
