#pragma once
// Messages written into WhatsApp's store of a backup, as steps behind their own progress
// dialogs: merged into the copy of WhatsApp's files in a device's cache
// (IOSRestoreWAMessagesThread), the items of that merge built for the backup, written into it
// (IOSMergeWAFiles2iTunesBKThread), and, for an attached iPhone, the staged backup's list
// pruned and restored to the phone (IOSMobileRestoreThread). toIPhone and intoITunesBackup run
// the steps in their order; the window and the tests call them alike. A step that failed or
// was cancelled has shown why (its dialog's box, or a box of its own), and the run stops there.
#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"

class AbsWAMsgsSource;
class BackupManifest;
class BackupWriteLock;
class IOSDevice;
class ProgressForm;
class QWidget;

class WhatsAppTransfer {
public:
    using Item = IOSMergeWAFiles2iTunesBKThread::_Item;
    using ItemsFor = IOSMergeWAFiles2iTunesBKThread::ItemsFor;

    // What a transfer to an iPhone asks of the user.
    struct Ask {
        // The password of the encrypted staged backup when the device's own one does not
        // open it: true with password set once the user gave it (the backup is then
        // unlocked), false when the user declined.
        std::function<bool(BackupManifest& backup, QString& password)> password;
        // Whether the restore runs in system mode (without the system files).
        std::function<bool()> systemMode;
    };

    // The steps work in device's cache folder; their dialogs (and workers) get formParent.
    // Each step's dialog lives as long as this object.
    WhatsAppTransfer(QSharedPointer<IOSDevice> device, QWidget* formParent);
    ~WhatsAppTransfer();
    WhatsAppTransfer(const WhatsAppTransfer&) = delete;
    WhatsAppTransfer& operator=(const WhatsAppTransfer&) = delete;

    // The name of the staging folder (iosbackup_temp_dir) that holds the backup of an attached
    // iPhone's WhatsApp, taken when it was connected, and that a transfer restores.
    static QString stagingName();
    // The staged backup of this device; empty when its udid cannot name a folder inside the
    // staging folder (a virtual iPhone's udid is a folder path).
    QString stagedBackup() const;
    // The staged backup's "Manifest.db" that a transfer prunes; empty with stagedBackup().
    QString stagedList() const;

    // The transfer to the attached iPhone, in this order: mergeIntoCopy; the backup settings
    // checked again (iCloud); the staged backup opened and unlocked (with the device's
    // password, else ask.password); mergeIntoBackup of the items for a restore; pruneListThrow
    // (a failure shows its box); restore. True when every step succeeded.
    bool toIPhone(QSharedPointer<AbsWAMsgsSource> source, const Ask& ask);

    // The export into an iTunes backup (parsed, and unlocked when encrypted), one writer from
    // its first read to its last move: the backup's lock taken (held by another writer: a box,
    // nothing copied); a write stopped among its moves completed; the file list checked to be
    // the one the backup was opened with, and it and the stored databases the write replaces
    // noted as they stand; WhatsApp's databases copied out into the device's cache (a backup
    // without WhatsApp's store: a box); mergeIntoCopy (the messages' files stay out of the
    // cache: the write takes them from the source); the items for a backup; what the write
    // replaces kept first (a failure to keep it shows its box); mergeIntoBackup under the lock,
    // which refuses with a box and moves nothing when another program changed the list or a
    // noted database since. With removeCache the device's cache folder goes before the lock does,
    // whatever happened. A failed or cancelled write is undone: notPutBack then holds the paths
    // that could not be put back, and notUndone, when given, the text that tells what the backup
    // holds when the undo could not be journaled (BackupWriteGuard::notUndoneText).
    bool intoITunesBackup(QSharedPointer<AbsWAMsgsSource> source, BackupManifest& backup,
                          QStringList* notPutBack, QString* notUndone = nullptr, bool removeCache = false);

    // Called by intoITunesBackup in the calling thread as it begins ("start"), once it holds the
    // backup's lock ("locked"), after the copy-out ("copied") and after the merge ("merged"); none
    // by default.
    // Process-wide; tests use it to hold an export at each step.
    static void setStepHook(std::function<void(const char* step)> hook);
    // The box text that refuses a write into a backup that changed since the export read it;
    // changed names what changed.
    static QString changedText(const QStringList& changed);

    // What step 1 made (IOSRestoreWAMessagesThread): the messages it went through, the merged
    // databases, the backup domain of the media and the media files (local path -> path in it).
    struct Merged {
        int count = 0;
        QString chatStoragePath;
        QString chatSearchPath;  // "" when the store has no search index
        QString domain;
        QHash<QString, QString> files;
    };

    // Step 1: source merged into the copy of the phone's store in the device's cache; nothing
    // is sent to the phone directly. Without filesIntoCopy the messages' files are not copied
    // into the cache (a copy that is thrown away after the write).
    bool mergeIntoCopy(QSharedPointer<AbsWAMsgsSource> source, bool filesIntoCopy = true);
    const Merged& merged() const { return m_merged; }
    int messagesDone() const { return m_merged.count; }
    // Step 2: the items the merge gives a backup of iOS productVersion.
    QList<Item> items(const QString& productVersion, ItemsFor use) const;
    // Step 3: items written into backup; under lock when given (held by the caller), and
    // refused before the first move when standingCheck answers a text.
    bool mergeIntoBackup(BackupManifest& backup, const QList<Item>& items,
                         const BackupWriteLock* lock = nullptr,
                         std::function<QString()> standingCheck = std::function<QString()>());
    // Step 4: "Manifest-wa.db" of the staged backup: its list with WhatsApp's two domains and
    // the system records. Throws std::runtime_error (UTF-8).
    void pruneListThrow(BackupManifest& staged);
    // Step 5: the staged backup restored to the phone, its pruned list served as "Manifest.db".
    bool restore(bool systemMode);

private:
    bool openStaged(BackupManifest& staged, const Ask& ask);
    // The copy-out of WhatsApp's databases and preferences from backup into the device's cache.
    bool copyOut(BackupManifest& backup);
    ProgressForm& newForm();

    QSharedPointer<IOSDevice> m_device;
    QWidget* m_parent;
    std::vector<std::unique_ptr<ProgressForm>> m_forms;
    Merged m_merged;
};
