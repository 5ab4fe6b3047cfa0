#include "device/IOSRestoreWAMessagesThread.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/FileUtils.h"
#include "common/PlistCFType.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/ThrowText.h"
#include "common/UndoGuards.h"
#include "common/utf8mac.h"
#include "db/IOSWaFtsDb.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "db/StoredMediaPath.h"
#include "device/IOSDevice.h"
#include "device/mobiledevice_afc.h"
#include "device/sendFile2IOS.h"
#include "itunes/IOSVersion.h"
#include "sqlite/Sqlite3DB.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

// A media path of a message source as a path below the media folder: one leading "/" removed,
// then cleaned. "" for an empty path, and (with a log line) for one that stays absolute or
// climbs out of the folder.
QString cleanMediaPath(const QString& column) {
    const QString rel = storedmedia::relativePath(column);
    if (rel.isEmpty()) return QString();
    const QString cleaned = QDir::cleanPath(rel);
    if (cleaned == QLatin1String(".") || !safepath::isSafeRelativePath(cleaned)) {
        qWarning("IOSRestoreWAMessagesThread, skipped the media path %s: it leaves the media folder",
                 qUtf8Printable(column));
        return QString();
    }
    return cleaned;
}

// Copies a file of the program's own cache: the bytes and the permission bits of the source,
// without the temporary file, rename and flush to disk of QFile::copy, which made copying
// thousands of media files cost many times a plain copy. The target must not exist yet and is
// never a link; a failed copy removes what it wrote and answers false.
bool copyCacheFile(const QString& from, const QString& to) {
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const QByteArray target = QFile::encodeName(to);
    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    int code = 0;
    bool ok = g_copyFdData(in, out, &code);
    // The source's permission bits, as QFile::copy gave them.
    if (ok) ok = ::fchmod(out, st.st_mode & 0777) == 0;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) ::unlink(target.constData());
    return ok;
}

// Copies srcFile to rel below root unless a file is there already (under its own or its encoded
// name, as the cache of a backup holds it). Nothing is copied out of root or through a link that
// leads out of it; a failed copy is not reported.
void saveMediaFile(const QDir& root, const QString& rel, const QString& srcFile, CreatedPathsGuard& created) {
    if (rel.isEmpty() || srcFile.isEmpty() || !QFileInfo(srcFile).isFile()) return;
    const QString plain = safepath::resolveInside(root, rel);
    if (plain.isEmpty() || QFileInfo::exists(plain)) return;
    const QString target = storedmedia::resolveEncoded(root, rel);
    if (target.isEmpty() || QFileInfo::exists(target) || QFileInfo(target).isSymLink()) return;
    if (!created.makeFolder(QFileInfo(target).absolutePath())) return;
    // The folder may have been made just now: it must still lie inside root.
    if (storedmedia::resolveEncoded(root, rel).isEmpty()) return;
    if (copyCacheFile(srcFile, target)) created.addFile(target);
}

// Copies a chat's picture into the profile folder under its own name when it is missing there.
// The folder itself is not made.
void saveProfilePicture(const QDir& profileDir, const QString& srcFile, CreatedPathsGuard& created) {
    const QString name = QFileInfo(srcFile).fileName();
    if (srcFile.isEmpty() || !safepath::isSafeFileName(name) || !QFileInfo(srcFile).isFile()) return;
    if (!profileDir.exists()) return;
    const QString target = profileDir.absoluteFilePath(name);
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) return;
    if (copyCacheFile(srcFile, target)) created.addFile(target);
}

// Sends a chat's picture into the phone's profile folder unless the phone has it already.
void sendProfilePicture(mobiledevice_afc& afc, const QString& srcFile) {
    const QString name = QFileInfo(srcFile).fileName();
    if (srcFile.isEmpty() || !safepath::isSafeFileName(name) || !QFileInfo(srcFile).isFile()) return;
    sendFile2IOS(afc, srcFile, QLatin1Char('/') + waplaces::profilePictureFolder() + QLatin1Char('/') + name,
                 false);
}

// Sends the merged databases over the phone's own: the message store with the empty journal
// companions the merge left beside it, then the search index, whose companions on the phone
// go. Throws what replaceDatabaseOnPhone throws.
void sendDatabases(mobiledevice_afc& afc, const QString& chatStoragePath, const QString& chatSearchPath) {
    replaceDatabaseOnPhone(afc, chatStoragePath, QLatin1Char('/') + waplaces::chatStoragePath(), true);
    replaceDatabaseOnPhone(afc, chatSearchPath, QLatin1Char('/') + waplaces::chatSearchPath(), false);
}

// Brings every committed page of a database's log into the database file and empties the log
// (a checkpoint with truncation), then leaves its "-wal" and "-shm" as empty files, so that
// the file alone holds everything and no old log can be laid over it. Throws on failure,
// leaving the companions as they were.
void checkpointAndEmptyCompanions(const QString& dbPath) {
    {
        Sqlite3DB db;
        db.openThrow(dbPath, Sqlite3DB::ReadWrite);
        int logFrames = 0;
        int checkpointed = 0;
        const int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames,
                                                 &checkpointed);
        if (rc != SQLITE_OK || logFrames != checkpointed)
            g_throwText(QStringLiteral("Cannot write the log of \"%1\" into the database: %2")
                            .arg(dbPath, QString::fromUtf8(sqlite3_errmsg(db.handle()))));
        db.close();
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        QFile companion(dbPath + QLatin1String(suffix));
        if (!companion.open(QIODevice::WriteOnly | QIODevice::Truncate))
            g_throwText(
                QStringLiteral("can not write %1. %2").arg(companion.fileName(), companion.errorString()));
        companion.close();
    }
}

}  // namespace

IOSRestoreWAMessagesThread::IOSRestoreWAMessagesThread(QSharedPointer<IOSDevice> phone,
                                                       QSharedPointer<AbsWAMsgsSource> messages,
                                                       ProgressForm& progress, QObject* parent)
    : QThread(parent), device(phone), source(messages), form(&progress) {}

IOSRestoreWAMessagesThread::~IOSRestoreWAMessagesThread() {
    wait();
}

bool IOSRestoreWAMessagesThread::cancelled() const {
    return form->isCancel() || isInterruptionRequested();
}

void IOSRestoreWAMessagesThread::run() {
    count = 0;
    // Media and pictures copied by a run that is cancelled or fails before its commit go again.
    CreatedPathsGuard created;
    qint64 total = 0;
    ItemProgress progress([this, &total](qint64 i) {
        form->invokeUpdateProgress(QString(), int(double(i + 1) / double(total) * 100.0),
                                   tr("Messages: %1 / %2").arg(i + 1).arg(total));
    });
    try {
        form->invokeUpdateProgress(tr("IDS_RESTORING_MESSAGES_TO_IOS"), 0, QString());
        total = source->sizeThrow();
        const QDir root = device->whatsAppRootDir();

        // The layout of WhatsApp's files on the phone follows WhatsApp's version.
        const PlistCFType prefs = PlistCFType::createCFPropertyListFromFile(
            root.absoluteFilePath(waplaces::groupPreferencesPath()));
        const _IOSVersion version(prefs.get(QStringLiteral("SPClientVersion")).CFStringQString());
        QString prefix = QLatin1String(waplaces::kMessage) + QLatin1Char('/');
        domain = waplaces::groupDomain();
        if (version.compare(_IOSVersion(QStringLiteral("0"))) > 0 &&
            version.compare(_IOSVersion(QStringLiteral("2.18.40"))) < 0) {
            prefix = QLatin1String(waplaces::kLibrary) + QLatin1Char('/');
            domain = waplaces::appDomain();
        }

        chatStoragePath = root.absoluteFilePath(waplaces::chatStoragePath());
        chatSearchPath = root.absoluteFilePath(waplaces::chatSearchPath());
        // The copy goes back to the phone or the backup it came from: nothing of it is removed,
        // and a missing store is not made up.
        const QSharedPointer<IOSWhatsAppDb> foreignStore = appFolderStore(root, StoreUse::Foreign);
        IOSWhatsAppDb& store = *foreignStore;
        IOSWaFtsDb index(chatSearchPath);
        // Files sent straight to the phone go over its AFC service, started here; when it does
        // not start, the first file sent fails and with it the run.
        mobiledevice_afc afc(device->udid);
        if (sendDirect) afc.startService();

        std::unique_ptr<TransactionGuard<IOSWaFtsDb>> indexTransaction;
        {
            EditGuard<IOSWhatsAppDb> edit(store);
            // Without its search index the merge goes on; text messages then get no document.
            if (index.openCheck()) indexTransaction.reset(new TransactionGuard<IOSWaFtsDb>(index));
            LookAlikeCounter lookAlikes;
            QSet<QString> pictures;  // profile pictures looked at: each once per run
            for (qint64 i = 0; i < total; ++i) {
                if (cancelled()) throw -1;
                progress.at(i, i + 1 == total);
                _Message msg = source->msgThrow(i);
                if (store.findMessage(&msg, lookAlikes.next(msg)) == 0) {
                    qint64 docId = -2;
                    if (msg.ZMESSAGETYPE == WAMsgText)
                        docId = indexTransaction
                                    ? index.insertDoc(msg.chat ? msg.chat->ZCONTACTJID : QString(""),
                                                      msg.ZTEXT, msg.ZMESSAGEDATE)
                                    : 0;
                    if (store.insertMessage(&msg, docId) == 0) continue;
                }

                // The files of a message already stored are completed as well.
                if (msg.chat) {
                    for (const QString& picture : {msg.chat->photoPath, msg.chat->thumbPath}) {
                        if (pictures.contains(picture)) continue;
                        pictures.insert(picture);
                        if (filesIntoCopy) saveProfilePicture(store.profileDir(), picture, created);
                        if (sendDirect) sendProfilePicture(afc, picture);
                    }
                }
                if (!msg.media) continue;
                const _MediaItem& media = *msg.media;
                // A missing thumbnail reads as the media file itself: that is no thumbnail to
                // place under the thumbnail's name.
                const QString thumbFile = media.thumbPath == media.mediaPath ? QString() : media.thumbPath;
                const std::pair<QString, QString> pairs[] = {{media.ZMEDIALOCALPATH, media.mediaPath},
                                                             {media.ZTHUMBNAILLOCALPATH, thumbFile},
                                                             {media.ZXMPPTHUMBPATH, media.xmppThumbPath}};
                for (const auto& pair : pairs) {
                    const QString rel = cleanMediaPath(pair.first);
                    if (filesIntoCopy) saveMediaFile(store.mediaRoot(), rel, pair.second, created);
                    if (rel.isEmpty() || pair.second.isEmpty()) continue;
                    // Sent straight to the phone, a file needs no place in a backup.
                    if (sendDirect)
                        sendFile2IOSAbs(afc, pair.second,
                                        QLatin1Char('/') + QLatin1String(waplaces::kLibrary), rel, false);
                    else if (QFileInfo(pair.second).isFile())
                        // A write fails for a file it was given that is gone: only what stands is
                        // given (a media file never kept is none to write).
                        files.insert(pair.second, prefix + utf8mac_to(rel));
                }
            }
            // A cancel confirmed while the last message was handled still undoes the run.
            if (cancelled()) throw -1;
            edit.commit();  // a failed commit rolls back and throws
        }
        created.release();
        store.reOpenUpdateMsgZSortAndDbStatClose(IOSWhatsAppDb::RepairScope::WrittenChats);
        checkpointAndEmptyCompanions(chatStoragePath);
        if (indexTransaction) {
            indexTransaction->commit();
            index.close();
            checkpointAndEmptyCompanions(chatSearchPath);
        }
        if (sendDirect) sendDatabases(afc, chatStoragePath, chatSearchPath);
        count = total > 0 ? int(total) : 0;
        form->invokeSucceed(QString());
    } catch (int) {
        // Cancelled: the dialog has closed; the guards roll back and remove what was copied.
    } catch (const std::exception& e) {
        created.undo();
        progress.flush();
        form->invokeErrorOccurred(QStringLiteral("Please restart your phone to try again.<br/><br/>") +
                                  htmlEncode(QString::fromUtf8(e.what())));
    }
}
