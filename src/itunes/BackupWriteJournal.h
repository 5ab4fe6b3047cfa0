#pragma once
// The last step of a write into a backup folder is a row of moves: each new stored file and
// the new file list, written complete under temporary names beside their places, are renamed
// into place. Before the first move the row is written down in a journal in the folder, so that
// a write stopped among the moves (a crash, a failed move) is completed before the folder is
// read or written again, and a record never stays apart from its stored file. The journal knows
// each new file by its content (size and SHA-256) and each place by what stood there, so that it
// still applies to a copy of the folder; every path it names is resolved inside the folder
// without following a link in any component. A journal that no longer fits the folder is set
// aside with everything it names, never deleted. Recovery also removes the temporary files that
// earlier runs left ("<name>.tlx-XXXXXX" and their SQLite companions).
//
// One program at a time writes into a backup folder: a writer holds BackupWriteLock (a lock file
// "Tamberlinox-write.lock" in the folder, locked with flock) from its first temporary file to the
// end of its journal, and an undo holds it through its own moves.
#include <QByteArray>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

class BackupWriteLock {
public:
    enum class Kind {
        Guard,  // an undo guard: holds the folder for a whole write and admits one Write under it
        Write,  // one write
        Check,  // recovery before a read: taken only while nobody else holds the folder
    };
    // Tries once, without waiting.
    BackupWriteLock(const QDir& folder, Kind kind);
    ~BackupWriteLock();
    BackupWriteLock(const BackupWriteLock&) = delete;
    BackupWriteLock& operator=(const BackupWriteLock&) = delete;

    // The folder is ours (for a Check also when no lock file can be made in a folder nobody can
    // write into).
    bool held() const { return m_held; }
    // Another writer (another program, or another run of this one) holds the folder.
    bool busy() const { return m_busy; }
    // A check made in a thread whose guard or write holds the folder already.
    bool nested() const { return m_nested; }
    // Why the lock could not be taken when neither held nor busy.
    const QString& error() const { return m_error; }

    // The lock file's name in the backup folder.
    static QString fileName();
    // The box text that refuses a second writer.
    static QString busyText();

private:
    QString m_key;
    Kind m_kind;
    bool m_held = false;
    bool m_busy = false;
    bool m_owner = false;   // this object locked the file
    bool m_joined = false;  // a write admitted under this program's undo guard
    bool m_nested = false;
    QString m_error;
};

class BackupWriteJournal {
public:
    // One move, by absolute paths: the temporary file and its place.
    struct Move {
        QString from;
        QString to;
    };

    // The journal's name in the backup folder.
    static QString fileName();

    // A new empty file "<destination>.tlx-XXXXXX" beside destination (whose folder must exist),
    // left in place. Throws std::runtime_error (UTF-8).
    static QString newTempThrow(const QString& destination);
    // True for a name that a write gives its temporary files, with or without an SQLite
    // companion's suffix.
    static bool isTempName(const QString& name);

    // Writes the journal of moves (complete and on the disk before it takes its name, which it
    // takes over any journal standing there), after each temporary file is on the disk. Throws
    // std::runtime_error (UTF-8).
    static void writeThrow(const QDir& folder, const QList<Move>& moves);
    // The same, naming also files to remove after the moves (an undo's journal: the stored
    // files its write added). Each is known by what stands there now, and is removed only while
    // it still holds that; a removal whose place holds nothing is left out.
    static void writeThrow(const QDir& folder, const QList<Move>& moves, const QStringList& removals);
    // Renames one file into place (a link standing there is replaced itself; no link in the
    // way is followed). False when it fails; the journal and the files not yet moved then stay.
    static bool moveOne(const QDir& folder, const Move& move);
    // Puts on the disk the folders that hold the places of moves (their renames stand then).
    static void syncFolders(const QDir& folder, const QList<Move>& moves);
    // Every move is done: the journal goes.
    static void finish(const QDir& folder);

    // What every write does first, holding the folder's lock: a journal whose moves still fit
    // the folder is completed; one that no longer does is set aside with every file it names
    // (nothing of it is deleted); then the temporary files of earlier runs go. Answers the
    // places that could not be completed, or the places of a journal set aside now.
    static QStringList recoverHeld(const QDir& folder);
    // recoverHeld, taking the folder's lock first; when another writer holds it nothing is
    // touched, *busy (when given) is set and the answer names the lock file. Called in a thread
    // whose own guard or write holds the folder, it does nothing and answers nothing.
    static QStringList recover(const QDir& folder, bool* busy);
    static QStringList recover(const QDir& folder);
    // What every road that reads a backup folder does before it reads the file list: a write
    // stopped among its moves is completed. Answers "" when the folder can be read; otherwise
    // the text (rich, translated) of the one box that tells the user the backup holds an
    // unfinished write and which records disagree, or that another program writes into it now;
    // nothing of the folder may be read then.
    static QString completeBeforeReading(const QDir& folder);
};
