#pragma once
// The last step of a write into a backup folder is a row of moves: each new stored file and
// the new file list, written complete under temporary names beside their places, are renamed
// into place. Before the first move the row is written down in a journal in the folder, so that
// a write stopped among the moves (a crash, a failed move) is completed by the next write into
// that folder, and a record never stays apart from its stored file. The next write also removes
// the temporary files that an earlier run left ("<name>.tlx-XXXXXX" and their SQLite
// companions).
#include <QByteArray>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

class BackupWriteJournal {
public:
    // One move, by absolute paths: the temporary file and its place.
    struct Move {
        QString from;
        QString to;
    };
    // One move as the journal holds it: paths relative to the backup folder, with the inode
    // numbers of the temporary file and of what stood at its place when it was written (0:
    // nothing).
    struct Entry {
        QString from;
        QString to;
        quint64 newInode = 0;
        quint64 oldInode = 0;
    };

    // The journal's name in the backup folder.
    static QString fileName();

    // A new empty file "<destination>.tlx-XXXXXX" beside destination (whose folder must exist),
    // left in place. Throws std::runtime_error (UTF-8).
    static QString newTempThrow(const QString& destination);
    // True for a name that a write gives its temporary files, with or without an SQLite
    // companion's suffix.
    static bool isTempName(const QString& name);

    // Reads a journal: false when it is damaged, names paths outside the stored-file layout or
    // moves onto anything but a stored file or a file list.
    static bool parse(const QByteArray& bytes, QList<Entry>* entries);

    // Writes the journal of moves (complete and on the disk before it takes its name). Throws
    // std::runtime_error (UTF-8).
    static void writeThrow(const QDir& folder, const QList<Move>& moves);
    // Renames one file into place (a link standing there is replaced itself). False when it
    // fails; the journal and the files not yet moved then stay for the next write.
    static bool moveOne(const Move& move);
    // Every move is done: the journal goes.
    static void finish(const QDir& folder);

    // What every write into folder does first: a journal whose moves still fit the folder is
    // completed, one that no longer does (or is damaged) is dropped; then the temporary files of
    // earlier runs go. Answers the places that could not be completed or removed.
    static QStringList recover(const QDir& folder);
    // What every road that reads a backup folder does before it reads the file list: a write
    // stopped among its moves is completed. Answers "" when the folder can be read; otherwise
    // the text (rich, translated) of the one box that tells the user the backup holds an
    // unfinished write and which records disagree; nothing of the folder may be read then.
    static QString completeBeforeReading(const QDir& folder);
    // Drops the journal with the temporary files it names (the undo of a failed write puts the
    // old files back itself).
    static void discard(const QDir& folder);
};
