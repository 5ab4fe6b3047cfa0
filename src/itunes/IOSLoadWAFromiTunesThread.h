#pragma once
// Copies WhatsApp's app and group containers out of a parsed backup into a cache tree laid
// out like WhatsApp's own app folder ("net.whatsapp.WhatsApp/Documents", ".../Library").
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QThread>

#include "itunes/BackupManifest.h"

class ProgressForm;

class IOSLoadWAFromiTunesThread : public QThread {
    Q_OBJECT
public:
    // Neither the backup (parsed, and unlocked when encrypted) nor the form is owned. An
    // empty dir gives the cache root "tamberlinox-itunes_cache/<dirPathMd5>" in the program's
    // private temporary folder. Nothing is written here.
    IOSLoadWAFromiTunesThread(BackupManifest* manifest, ProgressForm& progress, const QString& dir,
                              QObject* parent = nullptr);
    ~IOSLoadWAFromiTunesThread() override;

    // The folder that receives the copy.
    QDir cacheRoot() const { return m_cacheRoot; }
    // Leave WhatsApp's media out of the copy (the group container's "Media" and "Message/Media",
    // the app container's "Library/Media"): the databases and preferences alone are copied. A
    // merge into a backup works on those only, and takes its media from the messages' source.
    void setMediaLeftOut(bool leftOut) { m_mediaLeftOut = leftOut; }
    // The name of the file that stands in the cache root while a copy is under way: files are
    // written there under their own names, so a copy that never ended (the program killed)
    // leaves this mark, and the next copy starts its tree afresh rather than keep a cut file.
    static QString incompleteMarkName();
    // The error of a backup without WhatsApp's data (not translated).
    static QString noWhatsAppDataText();

protected:
    void run() override;

private:
    // Copies one node (a folder with everything below it) into the folder destRel of the
    // cache root. Throws the int -1 once the user cancelled.
    void copyThrow(const BackupManifest::_FileNode* node, const QString& destRel, bool overwrite);
    // Copies one file node to rel (in the folder destRel) of the cache root. A stored file that
    // is a link is skipped with a log line, never followed; an empty file of an encrypted backup,
    // which has no stored file, becomes an empty file.
    // checkedFolder: destRel is a folder of this walk already found inside the cache root.
    void copyFileNodeThrow(const BackupManifest::_FileNode* node, const QString& destRel, const QString& rel,
                           bool overwrite, bool checkedFolder);
    // A folder that is no link (nothing followed).
    static bool isRealFolder(const QString& path);
    // False, with a log line, when rel is a name or path too long for the cache's file system.
    bool fitsFileSystem(const QString& rel, bool folder) const;
    // The absolute path of rel under the cache root, or "" (with a log line) when it would
    // leave the cache root.
    QString targetPath(const QString& rel) const;
    bool cancelled() const;
    // The progress line naming the node being copied, at most every few hundredths of a second.
    void showProgress(const QString& name);
    // The stored file of a record open for reading, or -1 (with a log line when it is no
    // regular file, or is reached through a link) when there is nothing to copy.
    int openStoredFile(const QString& fileId, const QString& rel);
    // True when the two-character folder of the Manifest.db layout is a folder, no link.
    bool isRealStoredFolder(const QString& name);

    BackupManifest* m_manifest;
    ProgressForm* m_progress;
    QDir m_cacheRoot;
    bool m_rootUsable = true;              // false when the private temporary folder cannot be had
    bool m_mediaLeftOut = false;           // see setMediaLeftOut
    int m_nameMax = 255;                   // longest file name of the cache's file system
    QString m_backupPath;                  // the backup folder, absolute
    bool m_ios10Layout = false;            // stored files lie in two-character folders
    QHash<QString, bool> m_storedFolders;  // two-character folder -> a real folder
    QElapsedTimer m_shown;                 // since the last progress line
    QString m_unshown;                     // the node last passed over by the progress line
};
