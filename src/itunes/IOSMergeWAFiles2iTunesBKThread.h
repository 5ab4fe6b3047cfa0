#pragma once
// Writes files from the computer into an iTunes backup folder: each becomes a stored file
// (encrypted when the backup is) with its record and the records of its missing folders, and
// the file list is saved. A cancel or a failure leaves the backup folder as it was.
#include <QHash>
#include <QList>
#include <QString>
#include <QThread>

#include <functional>

class BackupManifest;
class BackupWriteLock;
class ProgressForm;

class IOSMergeWAFiles2iTunesBKThread : public QThread {
    Q_OBJECT
public:
    // One file to write.
    struct _Item {
        _Item(QString domain, QString localPath, QString relativePath, bool overwrite, bool class4);

        QString domain;        // backup domain of the file
        QString localPath;     // the file on the computer
        QString relativePath;  // its path inside the domain
        bool overwrite;        // an existing stored file is replaced (else it stays)
        bool class4;           // protection class 4 (else 3)
    };

    // The backup (parsed, and unlocked when encrypted) and the form are not owned.
    IOSMergeWAFiles2iTunesBKThread(BackupManifest& manifest, const QList<_Item>& items,
                                   ProgressForm& progress, QObject* parent);
    ~IOSMergeWAFiles2iTunesBKThread() override;

    // Records to mark removed on save: of each item only the domain and the relativePath (a
    // prefix, compared ignoring case) count.
    void setRemoveItems(const QList<_Item>& items);
    // The run works under lock (held by the run that read the backup first, and outliving this
    // write) instead of taking the backup's lock itself.
    void setWriteLock(const BackupWriteLock* lock) { m_handedLock = lock; }
    // Asked once everything is written and before the first move: a text (rich, translated)
    // refuses the write, which then moves nothing and reports that text; "" lets it go on.
    void setStandingCheck(std::function<QString()> check) { m_standingCheck = std::move(check); }

    // Where the merged WhatsApp files go.
    enum class ItemsFor {
        Backup,   // an iTunes backup that is kept
        Restore,  // a staged backup restored to the phone
    };

    // What a merge of WhatsApp messages writes into a backup of iOS productVersion: the
    // merged databases with their empty "-wal" and "-shm" companions (replacing what the
    // backup holds; in the app container's "Documents" below iOS 8.3, in the group container
    // from 8.3 on), then each media file of files (local path -> path in mediaDomain; the app
    // domain below 8.3), never replacing a stored one. A database that does not exist on the
    // computer brings no companions, and neither does one restored to a phone below iOS 8.3:
    // there the two databases go alone.
    static QList<_Item> whatsAppItems(const QString& productVersion, const QString& chatStoragePath,
                                      const QString& chatSearchPath, const QString& mediaDomain,
                                      const QHash<QString, QString>& files, ItemsFor use);

    // Called by every run after each stored file it wrote ("file"), after the new file list
    // ("list"), after the journal of its moves ("journal") and after each move ("move"); none by
    // default. Process-wide; tests use it to stop a write at each step.
    static void setStepHook(std::function<void(const char* step)> hook);

protected:
    void run() override;

private:
    bool cancelled() const;

    BackupManifest& m_manifest;
    QList<_Item> m_items;
    QList<_Item> m_removeItems;
    ProgressForm* m_progress;
    const BackupWriteLock* m_handedLock = nullptr;
    std::function<QString()> m_standingCheck;
};
