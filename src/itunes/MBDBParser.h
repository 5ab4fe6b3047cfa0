#pragma once
// The file list of an iTunes backup folder: its records, the names of the stored files,
// and the readers and writers of the two list formats (Manifest.mbdb, Manifest.db).
#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

class BackupManifest;
class QIODevice;

class MBDBParser {
public:
    // A length-prefixed byte string as Manifest.mbdb stores it; 0xFFFF marks an absent one.
    struct _MBDBBinary {
        quint16 length = 0xFFFF;
        QByteArray val;

        // Present and not empty.
        bool isValid() const { return length != 0xFFFF && length != 0; }
        // The bytes as UTF-8 up to the first zero byte; "" when not valid.
        QString toString() const;
        // Stores the bytes; the length is their count cut to 16 bits.
        void setVal(const QByteArray& bytes);
    };

    // An extra name/value pair of a Manifest.mbdb record.
    struct _MBDBProperty {
        _MBDBBinary name;
        _MBDBBinary value;
    };

    // One file, folder or link of the backup. The capitalised fields carry the names of the
    // MBFile archive entries that hold them in Manifest.db.
    struct _MBDBItem {
        _MBDBBinary domain;
        _MBDBBinary relativePath;
        _MBDBBinary Target;
        _MBDBBinary Digest;
        _MBDBBinary EncryptionKey;
        quint16 Mode = 0;
        // High word of a Manifest.mbdb inode field, kept apart and written back unchanged.
        quint32 inodeHigh = 0;
        // The inode number; of a Manifest.mbdb record only the low word.
        quint64 InodeNumber = 0;
        quint32 UserID = 0;
        quint32 GroupID = 0;
        quint32 LastModified = 0;  // seconds since 1970-01-01 UTC
        quint32 LastStatusChange = 0;
        quint32 Birth = 0;
        quint64 Size = 0;
        quint8 ProtectionClass = 0;
        bool added = false;               // insert into Manifest.db on save
        bool updated = false;             // rewrite in Manifest.db on save
        bool removed = false;             // delete on save
        QList<_MBDBProperty> properties;  // Manifest.mbdb only; at most 255

        // The file id: getFileHashName of the domain and the relative path.
        QString backupFileName() const;
        // Bit 0x4000 of Mode.
        bool isFolder() const { return (Mode & 0x4000) != 0; }
        // The whole inode number: of a Manifest.mbdb record the high word and the low word, of a
        // Manifest.db record (inodeHigh 0) InodeNumber itself.
        quint64 fullInodeNumber() const { return (quint64(inodeHigh) << 32) | InodeNumber; }
    };

    // A parsed file list.
    struct MBDBItemMap {
        // Records by file id; a later record with the same id replaces the earlier one.
        QHash<QString, _MBDBItem> items;
        // Highest inode number seen, cut to 32 bits.
        qint32 maxInode = 0;
        // Highest whole inode number seen; records added to the list are numbered above it,
        // so that numbers beyond 32 bits are never given twice.
        quint64 maxInode64 = 0;

        // Stores item under its file id and follows the inode numbers. Both readers insert
        // every record through here.
        void insert(const _MBDBItem& item);
        // Follows the inode numbers of a record that is not stored (a partial read), as insert
        // would.
        void countInode(quint64 inodeNumber, quint32 inodeHigh);
    };

    // What a partial read of the list takes whole: asked with a record that holds only its
    // domain and relative path.
    using Wanted = std::function<bool(const _MBDBItem&)>;
    // Asked with each record taken, once it is stored: true ends the read there.
    using Enough = std::function<bool(const _MBDBItem&)>;

    // A per-file key that new files of one protection class can reuse.
    struct ProtectionClsKeyInfo {
        qint32 protectionClass = 0;
        _MBDBBinary wrappedKey;  // the EncryptionKey of the record that gave it, as stored
        QByteArray key;          // the same key unwrapped; empty until found
    };

    // 40 lower-case hexadecimal digits of SHA-1 over the UTF-8 of domain + "-" + relativePath.
    static QString getFileHashName(const QString& domain, const QString& relativePath);

    // True when folder holds Manifest.db and no Manifest.mbdb: the list is then Manifest.db
    // and each stored file lies in a sub-folder named by the first two digits of its id.
    static bool isIos10Mbdb(const QDir& folder);

    // True when fileId is a file id: 40 hexadecimal digits (in either case). Anything else
    // names no stored file and never becomes a path.
    static bool isFileId(const QString& fileId);

    // Absolute path of the stored file fileId in folder, by the layout isIos10Mbdb chooses;
    // "" when fileId is no file id. makeParent creates the two-digit sub-folder of that layout.
    static QString getBKFilePath(const QDir& folder, const QString& fileId, bool makeParent);

    // The raw 20-byte SHA-1 of a file's content; empty when it cannot be read.
    static QByteArray readFileHash(const QString& path);

    // Adds the record of a file written into the backup, with the records of its missing
    // parent folders (deepest first, numbered above the highest inode number), or refreshes
    // its record. storedFile is the stored file's content as written (its time, and for
    // class 4 its SHA-1 as Digest); size is the local file's size (a negative one takes the
    // stored file's). The wrapped key of cls4 (class4) or cls3 becomes the record's
    // EncryptionKey and its class the record's ProtectionClass; null keys leave both. False,
    // with the text in *error, when a parent path is held by a record that is no folder.
    static bool appendFile(MBDBItemMap& map, bool class4, QString storedFile, QString domain,
                           QString relativePath, qint64 size, const ProtectionClsKeyInfo* cls3,
                           const ProtectionClsKeyInfo* cls4, QString* error);
    // The same for a stored file its caller has just written, whose modification time (seconds
    // since 1970) the caller knows: the file is not looked at for it.
    static bool appendFile(MBDBItemMap& map, bool class4, QString storedFile, quint32 storedTime,
                           QString domain, QString relativePath, qint64 size,
                           const ProtectionClsKeyInfo* cls3, const ProtectionClsKeyInfo* cls4,
                           QString* error);

    // Every record of the backup's file list, from Manifest.mbdb or Manifest.db as
    // isIos10Mbdb chooses. Throws std::runtime_error.
    static MBDBItemMap parse(const BackupManifest& manifest);
    // The same, and in *state what was read, in the form BackupManifest compares ("size:sha256"
    // of the list, for a Manifest.db with "|" and the state of its log): the bytes parsed are the
    // bytes hashed, read once. Left empty where the read cannot tell (a list with a log that holds
    // changes, an encrypted list).
    static MBDBItemMap parseThrow(const BackupManifest& manifest, QByteArray* state);
    // The records of the list that wanted takes, read as parse reads them, with maxInode and
    // maxInode64 of every record of the list; the other records' archives are not decoded. With
    // enough, reading ends once it answers true, the inode numbers then of the records read so
    // far. A Manifest.mbdb is read whole and every record of it returned (a write rewrites all of
    // it); enough is then asked with its records one by one. With state, the list's state as
    // parseThrow gives it (read whole; "" where enough ended the read early).
    static MBDBItemMap parseWantedThrow(const BackupManifest& manifest, const Wanted& wanted,
                                        const Enough& enough = Enough(), QByteArray* state = nullptr);

    // The records written back by their flags (added ones inserted, updated ones rewritten,
    // removed ones dropped) as a new list of the form isIos10Mbdb chooses, complete in output (a
    // new file beside the backup's list, which the caller's journal moves into place later);
    // nothing of the backup changes, and the backup's list is only read. For an encrypted
    // Manifest.db, *newPlain receives the path of the list's new decrypted form in the private
    // temporary folder, which the caller adopts (adoptDecryptedList) once output is in place,
    // or removes. Throws std::runtime_error.
    static void writeListThrow(QList<_MBDBItem> items, BackupManifest& manifest, const QString& output,
                               QString* newPlain);
    // The decrypted form newPlain becomes the one manifest reads.
    static void adoptDecryptedList(BackupManifest& manifest, const QString& newPlain);

    // --- Manifest.mbdb ---

    // Reads Manifest.mbdb of folder. Throws std::runtime_error when the file cannot be
    // opened or ends inside a record.
    static MBDBItemMap parseMbdbThrow(const QDir& folder);
    // Reads the records of a Manifest.mbdb content (header included).
    static MBDBItemMap parseMbdbThrow(const QByteArray& content);

    // The bytes of the list file at path (a link followed), read once, and in *state their size
    // and SHA-256 as "size:sha256". Throws std::runtime_error when it cannot be read or is larger
    // than a list may be.
    static QByteArray readListThrow(const QString& path, QByteArray* state);

    // Writes the header and the records, in the given order, to out (removed ones left out).
    static void writeMbdbThrow(QIODevice& out, const QList<_MBDBItem>& items);

    // --- Manifest.db (defined beside the record cipher) ---

    // Reads the Files table of Manifest.db, or of the decrypted copy once the manifest key
    // is known.
    static MBDBItemMap parseManifestDbThrow(const BackupManifest& manifest);
    // The same with the choices of parseThrow and parseWantedThrow (either may be null).
    static MBDBItemMap parseManifestDbThrow(const BackupManifest& manifest, const Wanted& wanted,
                                            const Enough& enough, QByteArray* state);
    // The key of salted records: the first 16 bytes of SHA-1(passcode + salt).
    static QByteArray fileDescKey(const QByteArray& passcode, const QByteArray& salt);
    static QByteArray decryptFileDescThrow(const QByteArray& data, const QByteArray& key);
    static QByteArray encryptFileDescThrow(const QByteArray& data, const QByteArray& key);
    // The record as an MBFile keyed archive (binary property list).
    static QByteArray mbFilePlist(const _MBDBItem& item);

private:
    // The two list writers behind writeListThrow, the one way a list is written: nothing else
    // may write a list, so that every new list reaches the backup through the journal's moves.
    // Manifest.mbdb: the records not marked removed, sorted with compareMBDBItemLess, written to
    // path (replaced when complete).
    static void saveMbdbAsThrow(QList<_MBDBItem> items, const QString& path);
    // Manifest.db: the records' flags applied to the Files table of a copy of the list in
    // output, enciphered with the manifest key when it is known.
    static void saveManifestDbAsThrow(const QList<_MBDBItem>& items, BackupManifest& manifest,
                                      const QString& output, QString* newPlain);
};

// Sort order of records: by domain, then by relative path, as UTF-16 units, case-sensitive.
bool compareMBDBItemLess(const MBDBParser::_MBDBItem& a, const MBDBParser::_MBDBItem& b);
