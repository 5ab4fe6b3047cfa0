#pragma once
// What a write of files into an iTunes backup folder may change, kept so that it can be
// undone: copies of the file list ("Manifest.db", "Manifest.mbdb") and of the stored files the
// items replace, in the program's private temporary folder, and the stored files and folders
// they add. Unless released, the destructor puts the copies back and removes what was added,
// so that a failed or cancelled write leaves the backup byte for byte as it was.
#include <QDir>
#include <QList>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"

class BackupWriteGuard {
public:
    // Takes nothing yet.
    BackupWriteGuard(const QDir& backupFolder, const QList<IOSMergeWAFiles2iTunesBKThread::_Item>& items);
    ~BackupWriteGuard();
    BackupWriteGuard(const BackupWriteGuard&) = delete;
    BackupWriteGuard& operator=(const BackupWriteGuard&) = delete;

    // Copies what the write may replace and notes what it may add. Throws std::runtime_error
    // (UTF-8) when a copy cannot be made; the write must not start then.
    void prepareThrow();
    // The write is complete: nothing is undone, and the copies go.
    void release();
    // Undoes now: every replaced file that differs from its copy gets its copy back (with its
    // times and permissions), added files and then added empty folders are removed. Answers
    // the paths that could not be put back or removed.
    QStringList restore();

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
    QStringList m_addedFolders;  // deepest last
    bool m_armed = false;
};
