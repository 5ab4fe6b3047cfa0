#include "db/WhatsAppDbThreads.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <stdexcept>

#include "common/AppConstants.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/UndoGuards.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoredMediaPath.h"
#include "common/FileUtils.h"

namespace {

const int kPageSize = 5000;

QString unknownError() {
    return QStringLiteral("Unknown error.");
}

// Copies srcFile to the stored relative path relPath below root, under the encoded form of its
// file name (the name under which a store's reading finds it again). An existing file is never
// overwritten; a missing source or a path that would leave root copies nothing. Never throws.
void saveMediaFile(const QDir& root, const QString& relPath, const QString& srcFile,
                   CreatedPathsGuard& created) {
    if (!QFile::exists(srcFile)) return;
    // The stored path comes from another store: it must not lead out of this one's folder.
    const QString path = storedmedia::resolveEncoded(root, relPath);
    if (path.isEmpty() || QFileInfo::exists(path)) return;
    if (!created.makeFolder(QFileInfo(path).absolutePath())) return;
    if (QFile::copy(srcFile, path)) created.addFile(path);
}

// Copies a chat's profile picture into the store's profile folder under its own file name.
void saveProfilePicture(const QDir& profileDir, const QString& srcFile, CreatedPathsGuard& created) {
    const QString name = QFileInfo(srcFile).fileName();
    if (!safepath::isSafeFileName(name)) return;
    const QString target = profileDir.absoluteFilePath(name);
    if (QFileInfo::exists(target) || !QFile::exists(srcFile)) return;
    if (QFile::copy(srcFile, target)) created.addFile(target);
}

// Copies the files of one copied message's media item that the store lacks.
void saveMediaFiles(const QDir& root, const _MediaItem& media, CreatedPathsGuard& created) {
    saveMediaFile(root, media.ZMEDIALOCALPATH, media.mediaPath, created);
    // While its thumbnail file is missing, a media item shows the media file in its
    // place: that is no thumbnail to keep under the thumbnail's name.
    if (media.thumbPath != media.mediaPath)
        saveMediaFile(root, media.ZTHUMBNAILLOCALPATH, media.thumbPath, created);
    saveMediaFile(root, media.ZXMPPTHUMBPATH, media.xmppThumbPath, created);
}

// The names, relative to the media folder, under which the remaining media rows of a store
// find their files (media, thumbnail and XMPP thumbnail, plain and encoded).
QSet<QString> namedMediaFiles(IOSWhatsAppDb& db) {
    QSet<QString> names;
    db.forEachStoredMediaPath([&names](const QString& stored) {
        const QString plain = storedmedia::cleanRelativePath(stored);
        if (plain.isEmpty()) return;
        names.insert(plain);
        names.insert(storedmedia::cleanEncodedRelativePath(stored));
    });
    return names;
}

// Removes a media file of a deleted message, only when it lies inside the store's media
// folder and no remaining row names it (forwarded media share one file).
void removeMediaFile(const QDir& mediaRoot, const QString& path, const QSet<QString>& named) {
    if (path.isEmpty()) return;
    const QString rel = QDir::cleanPath(mediaRoot.relativeFilePath(path));
    if (named.contains(rel)) return;
    const QString inside = safepath::resolveInside(mediaRoot, rel);
    if (inside.isEmpty()) return;
    if (QFile::exists(inside)) QFile::remove(inside);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LoadWhatsAppDbThread::LoadWhatsAppDbThread(QSharedPointer<AbsWhatsAppDb> store, ProgressForm& progress,
                                           QObject* parent)
    : QThread(parent), form(&progress), data(store, kPageSize) {}

LoadWhatsAppDbThread::~LoadWhatsAppDbThread() {
    wait();
}

WhatsAppData LoadWhatsAppDbThread::loadThrow(QSharedPointer<AbsWhatsAppDb> db) {
    ProgressForm form(QString(), nullptr);
    LoadWhatsAppDbThread thread(db, form, nullptr);
    form.runWorker(thread);
    if (!thread.failed) return thread.data;
    if (form.isCancel()) return WhatsAppData(db, kPageSize);
    throw std::runtime_error(thread.error.toUtf8().constData());
}

void LoadWhatsAppDbThread::run() {
    failed = false;
    try {
        form->invokeUpdateProgress(tr("Loading..."), 99, QString());
        data.db()->loadDataThrow(data);
    } catch (const std::exception& e) {
        failed = true;
        error = QString::fromUtf8(e.what());
    } catch (...) {
        failed = true;
        error = unknownError();
    }
    // The caller learns of a failure from the thread's members; the dialog just closes.
    form->invokeSucceed(QString());
}

// ---------------------------------------------------------------------------------------------

BackupMessagesThread::BackupMessagesThread(IOSWhatsAppDb* target, QSharedPointer<AbsWAMsgsSource> messages,
                                           ProgressForm& progress, QObject* parent)
    : QThread(parent), db(target), source(messages), form(&progress) {}

BackupMessagesThread::~BackupMessagesThread() {
    wait();
}

void BackupMessagesThread::run() {
    // What the run creates is undone with its edit unless both are complete: a cancelled
    // or failed backup leaves the local database as it found it.
    CreatedPathsGuard created;
    qint64 n = 0;
    ItemProgress progress([this, &n](qint64 i) {
        form->invokeUpdateProgress(QString(), int(100 * (i + 1) / n),
                                   tr("Messages: %1 / %2").arg(i + 1).arg(n));
    });
    try {
        form->invokeUpdateProgress(tr("IDS_BACKING_UP_MESSAGES"), -1, QString());
        // A source that cannot be read is an error, never an empty or a default message.
        n = source->sizeThrow();
        {
            EditGuard<IOSWhatsAppDb> edit(*db);
            LookAlikeCounter lookAlikes;
            QSet<QString> pictures;  // profile pictures looked at: each once per run
            for (qint64 i = 0; i < n; ++i) {
                if (form->isCancel()) throw -1;
                progress.at(i, i + 1 == n);
                _Message m = source->msgThrow(i);
                // A message already in the store is not inserted again, but its files are still
                // copied when they are missing.
                const int occurrence = lookAlikes.next(m);
                if (db->findMessage(&m, occurrence) == 0 && db->insertMessage(&m, -2) == 0) continue;
                if (m.chat) {
                    for (const QString& picture : {m.chat->photoPath, m.chat->thumbPath}) {
                        if (pictures.contains(picture)) continue;
                        pictures.insert(picture);
                        saveProfilePicture(db->profileDir(), picture, created);
                    }
                }
                if (m.media) saveMediaFiles(db->mediaRoot(), *m.media, created);
                // Parents copied through the chain show their pictures as well.
                QSet<const _Message*> chain{&m};
                const _Message* parent = m.parent.data();
                for (int depth = 0; parent && !chain.contains(parent) && depth < appconst::kMaxParentDepth;
                     ++depth) {
                    chain.insert(parent);
                    if (parent->media) saveMediaFiles(db->mediaRoot(), *parent->media, created);
                    parent = parent->parent.data();
                }
            }
            // A cancel confirmed while the last message was handled still undoes the run.
            if (form->isCancel()) throw -1;
            edit.commit();  // a failed commit throws after rolling back
        }
        created.release();
        db->reOpenUpdateMsgZSortAndDbStatClose(IOSWhatsAppDb::RepairScope::WrittenChats);
        form->invokeSucceed(tr("IDS_SUC_BACKUP_%1_MESSAGES").arg(n));
    } catch (int) {
        // Cancelled: the dialog has already closed; the guards undo silently.
    } catch (const std::exception& e) {
        created.undo();
        progress.flush();
        form->invokeErrorOccurred(htmlEncode(QString::fromUtf8(e.what())));
    } catch (...) {
        created.undo();
        progress.flush();
        form->invokeErrorOccurred(unknownError());
    }
}

// ---------------------------------------------------------------------------------------------

DeleteLocalDbMessagesThread::DeleteLocalDbMessagesThread(IOSWhatsAppDb* target,
                                                         QSharedPointer<AbsWAMsgsSource> messages,
                                                         ProgressForm& progress, QObject* parent)
    : QThread(parent), db(target), source(messages), form(&progress) {}

DeleteLocalDbMessagesThread::~DeleteLocalDbMessagesThread() {
    wait();
}

void DeleteLocalDbMessagesThread::run() {
    try {
        form->invokeUpdateProgress(tr("IDS_DELETING_LOCAL_DB_MESSAGES"), 0, QString());
        const qint64 n = source->sizeThrow();
        QStringList files;
        {
            EditGuard<IOSWhatsAppDb> edit(*db);
            for (qint64 i = 0; i < n; ++i) {
                if (form->isCancel()) throw -1;
                form->invokeUpdateProgress(QString(), int((i + 1) / double(n) * 100.0), QString());
                _Message m = source->msgThrow(i);
                db->deleteMessage(&m);
                if (m.media) files << m.media->mediaPath << m.media->thumbPath << m.media->xmppThumbPath;
            }
            if (form->isCancel()) throw -1;
            // Saving also clears the replies' links to the deleted messages and brings the
            // statistics of the chats that lost messages up to date; a failed save throws
            // after rolling back.
            edit.commit();
        }
        // The rows are gone for good only now; until then a cancel or an error brings them back,
        // and their files must still be there. A file that a remaining row still names stays.
        if (!files.isEmpty()) {
            QSet<QString> named;
            bool known = true;
            try {
                named = namedMediaFiles(*db);
            } catch (const std::exception& e) {
                // Without the remaining names no file is known to be unused: all stay.
                known = false;
                qWarning("DeleteLocalDbMessagesThread::run, media files kept: %s", e.what());
            }
            if (known) {
                for (const QString& f : files) removeMediaFile(db->mediaRoot(), f, named);
            }
        }
        form->invokeSucceed(tr("IDS_SUC_DELETE_%1_MESSAGES").arg(n));
    } catch (int) {
    } catch (const std::exception& e) {
        form->invokeErrorOccurred(htmlEncode(QString::fromUtf8(e.what())));
    } catch (...) {
        form->invokeErrorOccurred(unknownError());
    }
}

void thread_sleep(int seconds) {
    ::sleep(static_cast<unsigned>(seconds));
}
