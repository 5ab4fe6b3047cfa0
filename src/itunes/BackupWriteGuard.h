#pragma once
// What a write of files into an iTunes backup folder may change, kept so that it can be
// undone: the old content of the file list ("Manifest.db", "Manifest.mbdb") and of the stored
// files the items replace, and the stored files and folders they add. A write never changes a
// stored file in place (it renames new files over their places), so the old content is kept as
// a second link to each place beside it, under a temporary name ("<place>.tlx-XXXXXX"), made and
// on the disk before the write's first move; no sweep of this program removes it while the
// guard holds it. Unless released, the destructor undoes: its first change is its own journal
// (the moves of those links back onto their places, and the added files to remove), which takes
// the place of the write's journal in one rename, then the moves and removals, so that an undo
// stopped at any point is completed as an undo, never as the write. Nothing that holds old
// content is removed before that journal stands: where it cannot be written (a full disk, a
// folder that takes no new file), the write's own journal is completed instead, and the undo
// says what the backup then holds. A copy of the old content
// is kept in the program's private temporary folder besides; it goes back (written beside its
// place before the undo's journal) only on a file system without hard links or where the place
// was changed in place, and an undo stopped while it writes those copies leaves the write to be
// completed. Release and undo remove the kept links; those of a
// run that was stopped go with the next sweep. The guard holds the backup's write lock from
// prepareThrow until it is released or has undone.
#include <QDir>
#include <QList>
#include <QScopedPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <sys/stat.h>

#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"

class BackupWriteLock;

class BackupWriteGuard {
public:
    // Takes nothing yet.
    BackupWriteGuard(const QDir& backupFolder, const QList<IOSMergeWAFiles2iTunesBKThread::_Item>& items);
    ~BackupWriteGuard();
    BackupWriteGuard(const BackupWriteGuard&) = delete;
    BackupWriteGuard& operator=(const BackupWriteGuard&) = delete;

    // Copies what the write may replace and notes what it may add. Throws std::runtime_error
    // (UTF-8) when another writer holds the backup or a copy cannot be made; the write must
    // not start then. With handed (the lock of the run the write belongs to) the guard works
    // under that lock instead of taking its own.
    void prepareThrow(const BackupWriteLock* handed = nullptr);
    // The write is complete: nothing is undone, and the copies go.
    void release();
    // Undoes now: every replaced file that differs from its copy gets its copy back (with its
    // times and permissions), added files and then added empty folders are removed, and what
    // the failed write left waiting goes. Answers the places of the backup that still differ
    // from their kept copy (an added file or folder that cannot be removed is listed nowhere
    // once the old list is back, and is not named). Every change goes through the folders
    // opened without following a link.
    QStringList restore();
    // After restore: "" when the write was undone, or nothing of it had to be; otherwise the
    // text (rich, translated) that tells why the undo could not be journaled and what the
    // backup holds now (the write completed, or left to be completed when it is next opened).
    QString notUndoneText() const { return m_notUndone; }

    // Called by an undo after its journal is written ("journal"), after each file it put back
    // ("move") and after each added file it removed ("remove"); none by default. Process-wide;
    // tests use it to stop an undo at each step.
    static void setStepHook(std::function<void(const char* step)> hook);
    // Called by an undo just before it writes its journal; none by default. Process-wide; a
    // hook that throws std::runtime_error stands for a journal that cannot be written (a full
    // disk or quota, a folder remounted read-only), as tests make it.
    static void setJournalFaultHook(std::function<void()> hook);

    // The places whose content is kept, and those that count as added (for tests and logs).
    QStringList keptPaths() const;
    QStringList addedPaths() const { return m_addedFiles; }

private:
    struct Kept {
        QString path;        // the place in the backup folder
        QString copy;        // its copy in the temporary folder ("" when linked, or for a link)
        QString linkTarget;  // a link's target; copy is then empty
        QString link;        // its second link beside the place ("" when copied or a link)
        struct stat st;      // the place as it stood when kept
    };

    void notePath(const QString& path, bool replaced);
    // The kept links go (each only while it is still the kept file); removes them when remove.
    void letGoLinks(bool remove);

    QDir m_folder;
    QList<IOSMergeWAFiles2iTunesBKThread::_Item> m_items;
    QScopedPointer<QTemporaryDir> m_copies;
    QList<Kept> m_kept;
    QStringList m_addedFiles;
    QStringList m_addedFolders;      // deepest last
    QSet<QString> m_noted;           // every place noted
    QSet<QString> m_presentFolders;  // folders of the backup seen standing
    QSet<QString> m_missingFolders;  // those in m_addedFolders
    QSet<QString> m_linkFolders;     // the folders that hold kept links
    QString m_notUndone;             // see notUndoneText
    bool m_armed = false;
    std::unique_ptr<BackupWriteLock> m_lock;
};
