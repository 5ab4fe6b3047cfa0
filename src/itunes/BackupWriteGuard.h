#pragma once
// What a write of files into an iTunes backup folder may change, kept so that it can be
// undone: copies of the file list ("Manifest.db", "Manifest.mbdb") and of the stored files the
// items replace, in the program's private temporary folder, and the stored files and folders
// they add. Unless released, the destructor puts the copies back and removes what was added,
// so that a failed or cancelled write leaves the backup's records as they were. The copies go
// back the way a write goes: beside their places under temporary names, then the undo's own
// journal (naming them and the added files to remove) takes the place of the write's journal
// in one rename, then the moves and removals; an undo stopped from there on is completed as an
// undo, never as the write. The guard holds the backup's write lock from prepareThrow until it
// is released or has undone.
#include <QDir>
#include <QList>
#include <QScopedPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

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
    // not start then.
    void prepareThrow();
    // The write is complete: nothing is undone, and the copies go.
    void release();
    // Undoes now: every replaced file that differs from its copy gets its copy back (with its
    // times and permissions), added files and then added empty folders are removed, and what
    // the failed write left waiting goes. Answers the places of the backup that still differ
    // from their kept copy (an added file or folder that cannot be removed is listed nowhere
    // once the old list is back, and is not named).
    QStringList restore();

    // Called by an undo after its journal is written ("journal"), after each file it put back
    // ("move") and after each added file it removed ("remove"); none by default. Process-wide;
    // tests use it to stop an undo at each step.
    static void setStepHook(std::function<void(const char* step)> hook);

    // The places whose content is kept, and those that count as added (for tests and logs).
    QStringList keptPaths() const;
    QStringList addedPaths() const { return m_addedFiles; }

private:
    struct Kept {
        QString path;        // the place in the backup folder
        QString copy;        // its copy in the temporary folder ("" for a link)
        QString linkTarget;  // a link's target; copy is then empty
    };

    void notePath(const QString& path, bool replaced);

    QDir m_folder;
    QList<IOSMergeWAFiles2iTunesBKThread::_Item> m_items;
    QScopedPointer<QTemporaryDir> m_copies;
    QList<Kept> m_kept;
    QStringList m_addedFiles;
    QStringList m_addedFolders;      // deepest last
    QSet<QString> m_noted;           // every place noted
    QSet<QString> m_presentFolders;  // folders of the backup seen standing
    QSet<QString> m_missingFolders;  // those in m_addedFolders
    bool m_armed = false;
    std::unique_ptr<BackupWriteLock> m_lock;
};
