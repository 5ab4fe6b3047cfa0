#pragma once
// One iTunes backup folder of an iPhone: its device values, keybag, keys, file records and
// browse tree.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <stdexcept>

#include "itunes/Keybag.h"
#include "itunes/MBDBParser.h"

class Sqlite3DB;
struct sqlite3_context;
struct sqlite3_value;

// The SQL function fvalid(fileid, domain, flags) of a pruned file list: 1 keeps the row, 0
// drops it. Its user data is a sqlite3fun_fvalid_ctx.
void sqlite3fun_fvalid(sqlite3_context* context, int argc, sqlite3_value** argv);

struct sqlite3fun_fvalid_ctx {
    QDir backupFolder;            // where stored files are looked for
    bool keepOtherSystemDomains;  // keep present rows of system domains and Apple's apps
    QSet<QString> domains;        // domains to keep (exact names)
};

class BackupManifest : public QObject {
    Q_OBJECT

public:
    // The values of "Manifest.plist", each named after the key that holds it.
    struct _InfoPlist {
        QString UniqueDeviceID;
        QString DeviceName;
        QDateTime Date;  // local time; the modification time of "Status.plist" when it exists
        QString ProductType;
        QString ProductVersion;  // the iOS version, dotted
        QString SerialNumber;
        bool IsEncrypted = false;
        QByteArray BackupKeyBag;
        QByteArray ManifestKey;  // wrapped key of Manifest.db behind a 4-byte leading word
    };

    // A node of the browse tree; owns its children.
    struct _FileNode {
        _FileNode(_FileNode* parentNode, const MBDBParser::_MBDBItem& record, const QString& nodeName);
        ~_FileNode();
        _FileNode(const _FileNode&) = delete;
        _FileNode& operator=(const _FileNode&) = delete;

        QString name;                // the last component of the node's full path
        MBDBParser::_MBDBItem item;  // the node's own copy of its record
        _FileNode* parent;           // null only for the root
        QList<_FileNode*> children;  // owned, in the order they were made
    };

    // Reads nothing: the values stay empty until readManifestInfo.
    explicit BackupManifest(const QString& folderPath, QObject* parentObject = nullptr);
    ~BackupManifest() override;
    BackupManifest(const BackupManifest&) = delete;
    BackupManifest& operator=(const BackupManifest&) = delete;

    // The folders in which iTunes keeps this user's backups: "MobileSync/Backup" under the
    // per-user application folder, whether it exists or not.
    static QList<QDir> iTunesBackupDirs();

    // Fills info and displayName from "Manifest.plist" (and the date of "Status.plist").
    // Throws std::runtime_error (UTF-8 rich text) when "Manifest.plist" is missing or
    // unreadable; content that does not parse gives empty values.
    void readManifestInfo();

    // What every road that reads the backup does before it reads the file list: a write into
    // the folder that was stopped among its moves is completed (and a decrypted copy of the list
    // made before that is made again from the completed list). Answers "" when the folder may
    // be read; otherwise the rich text of the one box to show, and nothing of the folder may be
    // read. The listing of backups (readManifestInfo) never calls it, as it may write into the
    // folder.
    QString completeStoppedWrite() const;
    // The same for the readers themselves (the file list, the unlock, the pruned copy): throws
    // std::runtime_error with that text (UTF-8); a Busy when another write holds the folder.
    void completeStoppedWriteThrow() const;
    // The folder cannot be read now: another write holds it. what() is the box's text (UTF-8).
    class Busy : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Lower-case hexadecimal MD5 of the folder's absolute path: names the backup
    // independently of this object.
    QString dirPathMd5() const;

    // Reads the file list once and builds the browse tree under root with the category
    // indexes. Does nothing while root has children. Throws what MBDBParser::parse throws.
    void parseInfo();

    // What an export into this backup reads of it: the browse tree of WhatsApp's app and group
    // containers without the media folders its copy leaves out, built as parseInfo builds it
    // from those records alone (the others' archives are not decoded; records holds those read).
    // Does nothing while root has children; a later parseInfo builds the whole tree. Throws what
    // MBDBParser::parse throws.
    void parseExportInfo();

    // The records a write of the given files (domain, relative path) needs, read as
    // currentRecordsThrow reads them: theirs and their parent folders', with the inode numbers of
    // the whole list. The records of the last whole read while the list still holds them; every
    // record of a Manifest.mbdb, which a write rewrites whole. Throws what MBDBParser::parse
    // throws.
    MBDBParser::MBDBItemMap recordsForFilesThrow(const QList<QPair<QString, QString>>& files);

    // The records the file list holds now, a write stopped among its moves completed first. The
    // records of the last read are taken again while the list holds the same bytes (for an
    // encrypted list, so does the decrypted copy they were read from); otherwise the list is
    // read afresh (an encrypted one deciphered again). Throws what MBDBParser::parse throws.
    MBDBParser::MBDBItemMap currentRecordsThrow();
    // The file list (with its log, or the decrypted copy of an encrypted one) no longer holds, by
    // content, what the records of the tree (parseInfo or parseExportInfo) were read from; false
    // when that cannot be told (a list with a log, a list behind a link: the write refuses those
    // itself).
    bool listChangedSinceRead() const {
        const QByteArray state = listState();
        return !state.isEmpty() && !m_treeState.isEmpty() && state != m_treeState;
    }

    // Checks a password against the keybag; for a backup whose Manifest.db is encrypted it
    // also writes the decrypted copy into the program's private temporary folder. True when
    // accepted, false for a wrong password. passcode, manifestKey, decryptedManifestPath and
    // keybag change only when the password is accepted and the copy (if any) is complete.
    // Throws std::runtime_error when the copy cannot be made. Shows nothing.
    bool setPasscodeNoUIThrow(const QString& password);
    // What a password check under the progress form came to.
    enum class PasscodeCheck {
        Accepted,
        Refused,  // a wrong password
        Busy,     // not tried: another write holds the folder (a box has said so)
        Failed,   // the check failed (the form has shown the error)
    };
    // setPasscodeNoUIThrow under a modal, non-cancelable progress form; GUI thread.
    PasscodeCheck checkPasscode(const QString& password);
    // checkPasscode: true when accepted.
    bool setPasscode(const QString& password);

    // Writes a copy of the file list that keeps only what a restore of the given domains
    // needs (see sqlite3fun_fvalid), encrypted with the manifest key when the list is; the
    // hook, when given, runs on the pruned copy before it is compacted. Work files live in the
    // private temporary folder; outputPath is replaced only once the copy is complete.
    // Throws std::runtime_error.
    void saveManifestDbAsThrow(bool keepOtherSystemDomains, const QSet<QString>& domains,
                               const QString& outputPath, void (*hook)(Sqlite3DB*));

    // Copies the stored file of a record to dest, decrypting it when its record carries an
    // EncryptionKey in an encrypted backup, and gives dest the record's modification time.
    // progress (may be null) is called after every chunk of a plain copy. Throws
    // std::runtime_error.
    void copyItemThrow(const MBDBParser::_MBDBItem& item, const QString& dest, void* ctx,
                       void (*progress)(long long, long long, void*)) const;
    // copyItemThrow with the node's record; a null node does nothing.
    void copyFile(const _FileNode* node, const QString& dest, void* ctx,
                  void (*progress)(long long, long long, void*)) const;
    // The stored file of a record, opened by the caller (a regular file reached through no
    // link) as in, written into out, a file the caller has just made and opened for reading and
    // writing, decrypted as copyItemThrow decrypts. A working copy that can be made again: no
    // temporary name, no flush to the disk; dest names out in the error texts, and the caller
    // removes out when this throws std::runtime_error.
    void writeItemIntoThrow(const MBDBParser::_MBDBItem& item, QFile& in, QFile& out,
                            const QString& dest) const;
    // One usable file key of protection class 3 and one of class 4, read from the file
    // list afresh. Throws "BackupManifest::firstEncryptedItem, no valid keys" without both.
    void firstEncryptedItem(MBDBParser::ProtectionClsKeyInfo& class3,
                            MBDBParser::ProtectionClsKeyInfo& class4);

    // Whole-file AES-256-CBC of stored files and of an encrypted Manifest.db. A stored file loses
    // its PKCS#7 padding when that is valid and is kept whole otherwise; it is never cut to its
    // record's Size. Manifest.db is stored as its pages and one padding block; its decryption
    // also takes the pages without that block (some writers leave it out): a valid padding block
    // is dropped only when the rest is a whole database. Encryption always pads (PKCS#7) and
    // replaces the destination only when the file is complete, never writing through a link.
    void decryptFileThrow(const QByteArray& key, const QString& src, const QString& dst, void* ctx,
                          void (*progress)(long long, long long, void*)) const;
    static void decryptManifestDbThrow(const QByteArray& key, const QString& src, const QString& dst);
    static void encryptFileThrow(const QString& src, const QString& dst, const QByteArray& key);
    // What writeStoredFileThrow wrote: its size and SHA-256 (lower-case hexadecimal).
    struct Written {
        qint64 size = 0;
        QByteArray sha256;
    };
    // Writes src into dst, a new empty file of the caller's (a throw-away name, never a link),
    // encrypted with key as a stored file (plain when key is empty), in the form of
    // encryptFileThrow, and learns its content while it writes: no second read, no flush to the
    // disk (the caller syncs what it keeps). Throws std::runtime_error.
    static Written writeStoredFileThrow(const QString& src, const QString& dst, const QByteArray& key);
    // The same from the open descriptor in (read from where it stands) onto the open descriptor
    // out, the new file that failure texts name dst (the place it is written for, never a
    // temporary name). Neither is closed.
    static Written writeStoredFileThrow(int in, int out, const QString& dst, const QByteArray& key);

    _InfoPlist info;
    QString displayName;
    // The decrypted copy of an encrypted Manifest.db, in the private temporary folder under a
    // name of this backup; removed when the object goes.
    QString decryptedManifestPath;
    QByteArray manifestKey;  // the unwrapped key of an encrypted Manifest.db
    QDir folder;
    _FileNode root;
    QString passcode;    // the backup password once accepted
    _KeybagInfo keybag;  // parsed from info.BackupKeyBag, with the unwrapped class keys

    // Category indexes: nodes of the browse tree, not owned.
    QList<const _FileNode*> cameraRollPhotos;
    QList<const _FileNode*> cameraRollVideos;
    QMap<QString, const _FileNode*> cameraRollThumbnails;
    QMap<QString, const _FileNode*> smsParts;
    QMap<QString, const _FileNode*> smsAttachments;
    QMap<QString, const _FileNode*> smsFilesByDevicePath;
    const _FileNode* smsDb = nullptr;
    const _FileNode* addressBookDb = nullptr;
    const _FileNode* addressBookImagesDb = nullptr;
    const _FileNode* notesDb = nullptr;
    const _FileNode* calendarDb = nullptr;
    const _FileNode* calendarExtrasDb = nullptr;
    const _FileNode* recordingsDb = nullptr;
    const _FileNode* voicemailDb = nullptr;
    const _FileNode* safariBookmarksDb = nullptr;
    const _FileNode* callHistoryDb = nullptr;
    const _FileNode* callHistoryStore = nullptr;
    QMap<QString, const _FileNode*> recordings;
    QMap<int, const _FileNode*> voicemails;

    // The file list as parsed: records by file id and the highest inode numbers.
    MBDBParser::MBDBItemMap records;

private:
    enum class WholeFile { StoredFile, Database };
    static void decryptOpenedThrow(const QByteArray& key, QIODevice& in, const QString& dst, WholeFile form);
    // The list in memory (open for reading) deciphered into dst.
    static void decryptManifestDbThrow(const QByteArray& key, QIODevice& in, const QString& dst);
    // The encrypted list at path read once and deciphered into dst; answers the state of the bytes
    // read (what fileState tells of them).
    static QByteArray decryptListOnceThrow(const QByteArray& key, const QString& list, const QString& dst);
    // Deciphers in onto out (open for reading and writing, empty) and drops the padding the
    // form allows; dst names out in the error texts.
    static void decryptIntoThrow(const QByteArray& key, QIODevice& in, QFileDevice& out, const QString& dst,
                                 WholeFile form);
    // The unwrapped key of a record whose stored file (of storedSize bytes) is ciphertext; empty
    // for a plain one. Throws "can not decrypt %1." when ciphertext has no usable key or a size
    // no ciphertext of the record has.
    QByteArray storedFileKeyThrow(const MBDBParser::_MBDBItem& item, qint64 storedSize) const;
    // Whether the records of the last whole read still hold: the list holds the bytes they were
    // read from. An encrypted list's decrypted copy is first made again when the list changed
    // since it was made.
    bool lastReadHoldsThrow();
    // Drops the browse tree and the category indexes.
    void clearTree();
    // Builds the browse tree under root from records, of those keep takes (all without keep).
    void buildTree(const std::function<bool(const MBDBParser::_MBDBItem&)>& keep);
    // Removes the decrypted copy of Manifest.db, if this object made one.
    void removeDecryptedManifest();
    // The encrypted Manifest.db deciphered into decryptedManifestPath, noting the state it was
    // deciphered from.
    void decryptListThrow() const;
    // What tells one content of a file from another: its size and SHA-256 (a link followed);
    // "-" for a missing file, "" when it cannot be read (then nothing read is taken again).
    static QByteArray fileState(const QString& path);
    // The state of what MBDBParser::parse reads: the list (with its log), or the encrypted list
    // and the decrypted copy made of it; "" when it cannot be told.
    QByteArray listState() const;
    // The state of a read whose list gave read, its log (a plain Manifest.db's) having stood as
    // log before it; "" when it cannot be told. Throws nothing.
    QByteArray readState(const QByteArray& read, const QByteArray& log) const;
    // True for an unlocked Manifest.db encrypted whole: its records are read from the decrypted copy.
    bool readsDecryptedCopy() const;
    // The state of a plain Manifest.db's log, taken before the list is read; "" for other lists.
    QByteArray logStateBeforeRead() const;

    MBDBParser::MBDBItemMap m_read;      // the records of the last read of the list
    QByteArray m_readState;              // the list's state when they were read; "" for none
    mutable QByteArray m_decryptedFrom;  // the encrypted list's state the decrypted copy was made of
    bool m_partialTree = false;          // the tree is parseExportInfo's
    QByteArray m_treeState;              // the list's state when the tree's records were read
};
