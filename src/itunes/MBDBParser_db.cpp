// The file list of a backup as a whole (the choice between Manifest.mbdb and Manifest.db), the
// Manifest.db reader and writer, and the cipher of salted Manifest.db records.
#include <sqlite3.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>

#include <openssl/evp.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/PrivateTempDir.h"
#include "common/ThrowText.h"
#include "itunes/BackupManifest.h"
#include "itunes/MBDBParser.h"
#include "itunes/MBFile.h"
#include "itunes/QOpenSSLEVPAES.h"
#include "sqlite/Sqlite3DB.h"

namespace {

// The initialisation vector of every salted record.
const char kRecordIv[] = "\x5E\x2B\x9C\x70\xA4\x1D\x83\xF6\xE0\xC7\x29\x4B\x6D\x1A\x38\xF5";

const int kChunk = 8192;

const EVP_CIPHER* cbcFor(const QByteArray& key) {
    switch (key.size()) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

QByteArray runRecordCipher(const QByteArray& data, const QByteArray& key, bool encrypt, const char* where) {
    const EVP_CIPHER* cipher = cbcFor(key);
    if (!cipher) g_throwText(QStringLiteral("%1, invalid key size.").arg(where));
    QByteArray input = data;
    QBuffer in(&input);
    in.open(QIODevice::ReadOnly);
    QByteArray output;
    QBuffer out(&output);
    out.open(QIODevice::WriteOnly);
    QOpenSSLEVPAES aes;
    if (!aes.init(cipher, key, QByteArray(kRecordIv, 16), encrypt) || aes.updateAll(&in, &out, kChunk) < 0 ||
        aes.finalAll(&out, kChunk) < 0)
        g_throwText(QStringLiteral("%1, %2").arg(where, aes.errorString));
    return output;
}

// The database that holds the records: the decrypted copy once the manifest key is known.
QString manifestDbPath(const BackupManifest& manifest) {
    return manifest.manifestKey.isEmpty() ? manifest.folder.absoluteFilePath(QStringLiteral("Manifest.db"))
                                          : manifest.decryptedManifestPath;
}

// The key of salted records; empty without a password, a Properties table or a salt.
QByteArray findRecordKey(Sqlite3DB& db, const BackupManifest& manifest) {
    const QByteArray passcode = manifest.passcode.toUtf8();
    if (passcode.isEmpty()) return QByteArray();
    Sqlite3Cursor hasTable =
        db.queryThrow(Sqlite3Sql("select 1 from sqlite_master where type='table' and name='Properties'"));
    if (!hasTable.moveNext()) return QByteArray();
    Sqlite3Cursor salt = db.queryThrow(Sqlite3Sql("select * from Properties where key='salt' limit 1"));
    if (!salt.moveNext()) return QByteArray();
    return MBDBParser::fileDescKey(passcode, salt.getBlob("value"));
}

// Opens a plain Manifest.db only to read it, writing nothing beside it nor beside the file that
// a link there names: straight from the file (immutable) when no log lies beside it; otherwise
// a private copy of the file and its log, so that the records the log still holds are read too
// and no reader checkpoints them into a list the program does not own. copy keeps that copy
// for as long as db is open.
void openPlainListThrow(Sqlite3DB& db, const QString& path, std::unique_ptr<QTemporaryDir>* copy) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QFileInfo log(target + QStringLiteral("-wal"));
    if (target.isEmpty() || !log.isFile() || log.size() == 0) {
        db.openReadOnlyThrow(path);
        return;
    }
    const QString base = g_privateTempPath();
    if (base.isEmpty()) g_throwText(QStringLiteral("MBDBParser: no private temporary folder."));
    copy->reset(new QTemporaryDir(base + QStringLiteral("/Manifest-read-XXXXXX")));
    const QString dst = (*copy)->filePath(QStringLiteral("Manifest.db"));
    const QString dstLog = dst + QStringLiteral("-wal");
    if (!(*copy)->isValid() || !QFile::copy(target, dst) || !QFile::copy(log.absoluteFilePath(), dstLog))
        g_throwText(QStringLiteral("MBDBParser: can not copy the file list %1.").arg(path));
    for (const QString& file : {dst, dstLog})
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    db.openThrow(dst, Sqlite3DB::ReadWrite);
}

// True when a log that holds changes lies beside the plain list at path (or the file its link
// names): its records are then read from a private copy of both.
bool hasLog(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QFileInfo log(target + QStringLiteral("-wal"));
    return !target.isEmpty() && log.isFile() && log.size() > 0;
}

// Opens db on the bytes of the database at path, read once into image (hashed as they are read:
// *state), so that the records read are those of the state told. A list in WAL mode says so in
// its header; without a log that holds changes its bytes are the whole list, read as one in
// rollback mode.
void openImageThrow(Sqlite3DB& db, const QString& path, QByteArray* image, QByteArray* state) {
    *image = MBDBParser::readListThrow(path, state);
    if (image->size() >= 20 && image->at(18) == 2 && image->at(19) == 2) {
        (*image)[18] = 1;
        (*image)[19] = 1;
    }
    db.openThrow(QStringLiteral(":memory:"), Sqlite3DB::ReadWriteCreate);
    const int rc = sqlite3_deserialize(db.handle(), "main", reinterpret_cast<unsigned char*>(image->data()),
                                       image->size(), image->size(), SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK)
        g_throwText(QStringLiteral("MBDBParser: can not read the file list %1. %2")
                        .arg(path, QString::fromUtf8(sqlite3_errstr(rc))));
}

// The MBFile archives of items, in their order (an empty one for a removed record), built on up
// to four threads: libplist's writer costs more for each record than SQLite's insert of it.
std::vector<QByteArray> archivesOf(const std::vector<const MBDBParser::_MBDBItem*>& items) {
    std::vector<QByteArray> archives(items.size());
    const size_t block = 64;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t from = next.fetch_add(block); from < items.size(); from = next.fetch_add(block))
            for (size_t i = from; i < std::min(items.size(), from + block); ++i)
                if (!items[i]->removed) archives[i] = MBDBParser::mbFilePlist(*items[i]);
    };
    const size_t helpers = std::min<size_t>({size_t(std::max(1, QThread::idealThreadCount())), 4,
                                             items.size() / (4 * block) + 1}) -
                           1;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no further thread: those there (and this one) do the rest
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
    return archives;
}

int flagsOf(const MBDBParser::_MBDBItem& item) {
    if (item.isFolder()) return 2;
    if (item.Target.isValid()) return 4;
    return 1;
}

}  // namespace

MBDBParser::MBDBItemMap MBDBParser::parse(const BackupManifest& manifest) {
    return parseThrow(manifest, nullptr);
}

MBDBParser::MBDBItemMap MBDBParser::parseThrow(const BackupManifest& manifest, QByteArray* state) {
    // Every road that reads the list comes here: a write stopped among its moves is completed
    // first, and nothing is read from a folder where it cannot be.
    manifest.completeStoppedWriteThrow();
    if (state) state->clear();
    if (!isIos10Mbdb(manifest.folder)) {
        if (!state) return parseMbdbThrow(manifest.folder);
        const QByteArray content =
            readListThrow(manifest.folder.absoluteFilePath(QStringLiteral("Manifest.mbdb")), state);
        return parseMbdbThrow(content);
    }
    return parseManifestDbThrow(manifest, Wanted(), Enough(), state);
}

MBDBParser::MBDBItemMap MBDBParser::parseWantedThrow(const BackupManifest& manifest, const Wanted& wanted,
                                                     const Enough& enough, QByteArray* state) {
    manifest.completeStoppedWriteThrow();
    if (state) state->clear();
    if (isIos10Mbdb(manifest.folder)) return parseManifestDbThrow(manifest, wanted, enough, state);
    MBDBItemMap map = state ? parseMbdbThrow(readListThrow(
                                  manifest.folder.absoluteFilePath(QStringLiteral("Manifest.mbdb")), state))
                            : parseMbdbThrow(manifest.folder);
    if (enough)
        for (const _MBDBItem& item : qAsConst(map.items))
            if (enough(item)) break;
    return map;
}

void MBDBParser::writeListThrow(QList<_MBDBItem> items, BackupManifest& manifest, const QString& output,
                                QString* newPlain) {
    newPlain->clear();
    if (output.isEmpty()) g_throwText(QStringLiteral("MBDBParser::writeListThrow, no output."));
    if (!isIos10Mbdb(manifest.folder)) {
        saveMbdbAsThrow(std::move(items), output);
        return;
    }
    saveManifestDbAsThrow(items, manifest, output, newPlain);
}

void MBDBParser::adoptDecryptedList(BackupManifest& manifest, const QString& newPlain) {
    if (newPlain.isEmpty()) return;
    if (std::rename(QFile::encodeName(newPlain).constData(),
                    QFile::encodeName(manifest.decryptedManifestPath).constData()) != 0)
        QFile::remove(newPlain);
}

QByteArray MBDBParser::fileDescKey(const QByteArray& passcode, const QByteArray& salt) {
    return QCryptographicHash::hash(passcode + salt, QCryptographicHash::Sha1).left(16);
}

QByteArray MBDBParser::decryptFileDescThrow(const QByteArray& data, const QByteArray& key) {
    if (data.isEmpty()) return QByteArray();
    return runRecordCipher(data, key, false, "MBDBParser::decryptFileDescThrow");
}

QByteArray MBDBParser::encryptFileDescThrow(const QByteArray& data, const QByteArray& key) {
    return runRecordCipher(data, key, true, "MBDBParser::encryptFileDescThrow");
}

MBDBParser::MBDBItemMap MBDBParser::parseManifestDbThrow(const BackupManifest& manifest) {
    return parseManifestDbThrow(manifest, Wanted(), Enough(), nullptr);
}

MBDBParser::MBDBItemMap MBDBParser::parseManifestDbThrow(const BackupManifest& manifest, const Wanted& wanted,
                                                         const Enough& enough, QByteArray* state) {
    MBDBItemMap map;
    std::unique_ptr<QTemporaryDir> copy;
    // The list's bytes, when it is read from memory: they outlive the connection.
    QByteArray image;
    Sqlite3DB db;
    if (state) state->clear();
    // Reading the list never writes into the backup folder (a list in WAL mode would otherwise
    // get "-wal" and "-shm" files there, and a folder the user cannot write would fail).
    const QString path = manifestDbPath(manifest);
    if (state && (!manifest.manifestKey.isEmpty() || !hasLog(path)))
        openImageThrow(db, path, &image, state);
    else if (manifest.manifestKey.isEmpty())
        openPlainListThrow(db, path, &copy);
    else
        db.openReadOnlyThrow(path);
    const QByteArray recordKey = findRecordKey(db, manifest);
    Sqlite3Cursor rows = db.queryThrow(Sqlite3Sql("select * from Files"));
    while (rows.moveNext()) {
        QByteArray file = rows.getBlob("file");
        if (!recordKey.isEmpty()) file = decryptFileDescThrow(QByteArray::fromBase64(file), recordKey);
        _MBDBItem item;
        item.domain.setVal(rows.getText("domain").toUtf8());
        if (item.domain.val.isEmpty()) continue;
        item.relativePath.setVal(rows.getText("relativePath").toUtf8());
        if (wanted && !wanted(item)) {
            // A record not taken counts only for the inode numbers, read from its archive alone
            // where it holds the number plainly.
            quint64 inode = 0;
            if (!readMBFileInodeNumber(file, &inode)) {
                readMBFileArchive(file, item);
                inode = item.InodeNumber;
            }
            map.countInode(inode, 0);
            continue;
        }
        readMBFileArchive(file, item);
        map.insert(item);
        if (enough && enough(item)) break;
    }
    rows = Sqlite3Cursor();
    db.close();
    return map;
}

void MBDBParser::saveManifestDbAsThrow(const QList<_MBDBItem>& items, BackupManifest& manifest,
                                       const QString& output, QString* newPlain) {
    // An encrypted list is changed on a private copy of its decrypted form, enciphered into
    // output when complete; the decrypted form the object reads changes only when the caller
    // adopts the new one. A plain list is copied into output and changed there. The backup's
    // own list is only read.
    const bool encrypted = !manifest.manifestKey.isEmpty();
    QString workPath;
    std::unique_ptr<QTemporaryFile> work;
    if (encrypted) {
        const QString dir = g_privateTempPath();
        if (dir.isEmpty())
            g_throwText(QStringLiteral("MBDBParser::saveManifestDbThrow, no private temporary folder."));
        work.reset(new QTemporaryFile(dir + QStringLiteral("/Manifest-save-XXXXXX.db")));
        QFile source(manifest.decryptedManifestPath);
        if (!work->open() || !source.open(QIODevice::ReadOnly) ||
            work->write(source.readAll()) != source.size() || !work->flush())
            g_throwText(QStringLiteral("MBDBParser::saveManifestDbThrow, can not copy the file list. %1")
                            .arg(work->errorString()));
        work->close();
        workPath = work->fileName();
    } else {
        // A log or rollback journal beside the list itself would be laid over the new list
        // that takes its place: such a list is not written (one behind a link keeps its log
        // beside the file the link names, which the new list does not replace).
        const QString place = manifestDbPath(manifest);
        if (!QFileInfo(place).isSymLink()) {
            for (const char* suffix : {"-wal", "-journal"}) {
                const QFileInfo companion(place + QLatin1String(suffix));
                if (companion.exists() && companion.size() > 0)
                    g_throwText(QCoreApplication::translate("BackupManifest",
                                                            "The file list %1 has changes that were never "
                                                            "saved into it (%2); it is left as it is.")
                                    .arg(place, companion.absoluteFilePath()));
            }
        }
        // The plain list is changed on a copy beside it (with what its log holds).
        workPath = output;
        std::unique_ptr<QTemporaryDir> readCopy;
        Sqlite3DB source;
        openPlainListThrow(source, manifestDbPath(manifest), &readCopy);
        Sqlite3DB copy;
        copy.openThrow(output, Sqlite3DB::ReadWrite);
        sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
        const int rc = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(copy.handle());
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE)
            g_throwText(QStringLiteral("MBDBParser::saveManifestDbThrow, can not copy the file list. %1")
                            .arg(sqliteErrorText(rc, sqlite3_system_errno(copy.handle()),
                                                 QString::fromUtf8(sqlite3_errstr(rc)))));
        copy.close();
        source.close();
    }
    {
        // Whatever leaves this block before the commit discards the whole transaction.
        Sqlite3DB db;
        db.openThrow(workPath, Sqlite3DB::ReadWrite);
        const QByteArray recordKey = findRecordKey(db, manifest);
        db.beginTran();
        // Only the changed records are written: they alone are sorted, in the order of
        // compareMBDBItemLess, by their texts decoded once each.
        struct Keyed {
            QString domain;
            QString relativePath;
            const _MBDBItem* item;
        };
        std::vector<Keyed> sorted;
        for (const _MBDBItem& item : items)
            if (item.removed || item.updated || item.added)
                sorted.push_back(Keyed{item.domain.toString(), item.relativePath.toString(), &item});
        std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
            const int byDomain = QString::compare(a.domain, b.domain, Qt::CaseSensitive);
            if (byDomain != 0) return byDomain < 0;
            return QString::compare(a.relativePath, b.relativePath, Qt::CaseSensitive) < 0;
        });
        // The archives are built a share at a time, so that a large write holds only a share of
        // them at once.
        const size_t share = 8192;
        std::vector<QByteArray> archives;
        for (size_t at = 0; at < sorted.size(); ++at) {
            if (at % share == 0) {
                std::vector<const _MBDBItem*> next;
                for (size_t i = at; i < std::min(sorted.size(), at + share); ++i)
                    next.push_back(sorted[i].item);
                archives = archivesOf(next);
            }
            const Keyed& changed = sorted[at];
            const _MBDBItem& item = *changed.item;
            const QString fileId = item.backupFileName();
            if (item.removed) {
                Sqlite3Sql sql("delete from Files where fileID=?");
                sql.addTextParam(fileId);
                db.executeThrow(sql);
                continue;
            }
            const QByteArray& archive = archives[at % share];
            auto bindFile = [&](Sqlite3Sql& sql) {
                if (recordKey.isEmpty())
                    sql.addBlobParam(archive);
                else
                    sql.addTextParam(
                        QString::fromLatin1(encryptFileDescThrow(archive, recordKey).toBase64()));
            };
            if (item.updated) {
                Sqlite3Sql sql("update Files set file=?,domain=?,relativePath=?,flags=? where fileID=?");
                bindFile(sql);
                sql.addTextParam(changed.domain);
                sql.addTextParam(changed.relativePath);
                sql.addIntParam(flagsOf(item));
                sql.addTextParam(fileId);
                db.executeThrow(sql);
            } else {
                Sqlite3Sql sql("replace into Files(fileID,domain,relativePath,flags,file) values(?,?,?,?,?)");
                sql.addTextParam(fileId);
                sql.addTextParam(changed.domain);
                sql.addTextParam(changed.relativePath);
                sql.addIntParam(flagsOf(item));
                bindFile(sql);
                db.executeThrow(sql);
            }
        }
        db.commitTran();
        db.close();
    }
    if (!encrypted) return;
    // The work copy now holds the saved records; it is enciphered into output as real backups
    // hold Manifest.db (its pages and a PKCS#7 padding block), and waits to become the
    // decrypted form.
    BackupManifest::encryptFileThrow(workPath, output, manifest.manifestKey);
    work->setAutoRemove(false);
    if (newPlain) *newPlain = workPath;
}
