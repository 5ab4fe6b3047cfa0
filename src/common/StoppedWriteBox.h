#pragma once
// The box that tells the user about a write into a backup folder that was stopped before it
// ended and could not be completed: what happened, whether the backup's records agree with
// their stored files, and what of the write is kept in the folder (how many files, their size,
// where). The lists themselves go into the box's details area, so that the box fits the screen
// however many files there are.
#include <QString>
#include <QStringList>

struct StoppedWrite {
    enum class Journal {
        NotCompleted,  // a move of the journal failed, or the journal could not be removed
        NoLongerFits,  // the folder changed since the stop: the journal was set aside
        Unreadable,    // the journal could not be read: it was set aside
    };
    Journal journal = Journal::NotCompleted;
    // Whether the records are known to agree with their stored files; with a journal that
    // cannot be read nobody can tell.
    bool recordsKnown = true;
    // Places (absolute paths) whose records disagree with their stored files.
    QStringList disagreeing;
    // The backup folder, and what is kept in it of the write (absolute paths, with their sizes).
    QString folder;
    struct Kept {
        QString path;
        qint64 size = -1;  // -1 for what is no regular file
    };
    QList<Kept> kept;
    // What is kept may hold the rest of a write already partly in place: never called deletable.
    // Where the journal no longer fits and none of its places was reached, what waits is deletable.
    bool keptNeeded = false;
};

// The box's rich text (translated), its lists in a details section (g_withDetails); "" when
// nothing disagrees and nothing is kept.
QString g_stoppedWriteBox(const StoppedWrite& facts);
