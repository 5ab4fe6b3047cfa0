#include "db/WhatsAppDbThreads.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <stdexcept>

#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoredMediaPath.h"

namespace {

const int kPageSize = 5000;

QString unknownError() {
    return QStringLiteral("Unknown error.");
}

// The files and folders a backup created so far. Until its edit is committed they are undone
// with it, so that a cancelled or failed backup leaves the local database as it found it.
class CreatedFiles {
public:
    void addFile(const QString& path) { m_files << path; }
    void addFolder(const QString& path) { m_folders << path; }
    // The rows naming the files are saved: the files stay.
    void keep() {
        m_files.clear();
        m_folders.clear();
    }
    void undo() {
        for (const QString& f : m_files) QFile::remove(f);
        // Deepest first; a folder that holds anything else stays.
        for (int i = m_folders.size() - 1; i >= 0; --i) QDir().rmdir(m_folders[i]);
        keep();
    }

private:
    QStringList m_files;
    QStringList m_folders;
};

// Creates a folder with its missing parents, noting each folder it created.
void makeFolder(const QString& path, CreatedFiles& created) {
    QStringList missing;
    for (QString p = QDir(path).absolutePath(); !QFileInfo::exists(p);) {
        missing.prepend(p);
        const QString parent = QFileInfo(p).absolutePath();
        if (parent == p) break;
        p = parent;
    }
    if (missing.isEmpty()) return;
    QDir().mkpath(path);
    for (const QString& m : missing)
        if (QFileInfo(m).isDir()) created.addFolder(m);
}

// Copies srcFile to the stored relative path relPath below root, under the encoded form of its
// file name (the name under which a store's reading finds it again). An existing file is never
// overwritten; a missing source or a path that would leave root copies nothing. Never throws.
void saveMediaFile(const QDir& root, const QString& relPath, const QString& srcFile, CreatedFiles& created) {
    if (!QFile::exists(srcFile)) return;
    // The stored path comes from another store: it must not lead out of this one's folder.
    const QString path = storedmedia::resolveEncoded(root, relPath);
    if (path.isEmpty() || QFileInfo::exists(path)) return;
    makeFolder(QFileInfo(path).absolutePath(), created);
    if (QFile::copy(srcFile, path)) created.addFile(path);
}

// Copies a chat's profile picture into the store's profile folder under its own file name.
void saveProfilePicture(const QDir& profileDir, const QString& srcFile, CreatedFiles& created) {
    const QString name = QFileInfo(srcFile).fileName();
    if (!safepath::isSafeFileName(name)) return;
    const QString target = profileDir.absoluteFilePath(name);
    if (QFileInfo::exists(target) || !QFile::exists(srcFile)) return;
    if (QFile::copy(srcFile, target)) created.addFile(target);
}

// Removes a media file of a deleted message, only when it lies inside the store's media folder.
void removeMediaFile(const QDir& mediaRoot, const QString& path) {
    if (path.isEmpty()) return;
    const QString inside = safepath::resolveInside(mediaRoot, mediaRoot.relativeFilePath(path));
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
    thread.start(QThread::InheritPriority);
    form.exec();
    form.waitForThread(thread, true);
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
    CreatedFiles created;
    bool inEdit = false;
    try {
        form->invokeUpdateProgress(tr("IDS_BACKING_UP_MESSAGES"), -1, QString());
        // A source that cannot be read is an error, never an empty or a default message.
        const qint64 n = source->sizeThrow();
        db->beginEdit();
        inEdit = true;
        for (qint64 i = 0; i < n; ++i) {
            if (form->isCancel()) throw -1;
            form->invokeUpdateProgress(QString(), int(100 * (i + 1) / n),
                                       tr("Messages: %1 / %2").arg(i + 1).arg(n));
            _Message m = source->msgThrow(i);
            // A message already in the store is not inserted again, but its files are still
            // copied when they are missing.
            if (db->findMessage(&m) == 0 && db->insertMessage(&m, -2) == 0) continue;
            if (m.chat) {
                saveProfilePicture(db->profileDir(), m.chat->photoPath, created);
                saveProfilePicture(db->profileDir(), m.chat->thumbPath, created);
            }
            if (m.media) {
                saveMediaFile(db->mediaRoot(), m.media->ZMEDIALOCALPATH, m.media->mediaPath, created);
                // While its thumbnail file is missing, a media item shows the media file in its
                // place: that is no thumbnail to keep under the thumbnail's name.
                if (m.media->thumbPath != m.media->mediaPath)
                    saveMediaFile(db->mediaRoot(), m.media->ZTHUMBNAILLOCALPATH, m.media->thumbPath, created);
                saveMediaFile(db->mediaRoot(), m.media->ZXMPPTHUMBPATH, m.media->xmppThumbPath, created);
            }
        }
        // A cancel confirmed while the last message was handled still undoes the run.
        if (form->isCancel()) throw -1;
        inEdit = false;
        db->endEdit(true);  // a failed commit throws after rolling back
        created.keep();
        db->reOpenUpdateMsgZSortAndDbStatClose();
        form->invokeSucceed(tr("IDS_SUC_BACKUP_%1_MESSAGES").arg(n));
    } catch (int) {
        // Cancelled: the dialog has already closed; undo silently.
        if (inEdit) db->endEdit(false);
        created.undo();
    } catch (const std::exception& e) {
        if (inEdit) db->endEdit(false);
        created.undo();
        form->invokeErrorOccurred(QString::fromUtf8(e.what()));
    } catch (...) {
        if (inEdit) db->endEdit(false);
        created.undo();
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
    bool inEdit = false;
    try {
        form->invokeUpdateProgress(tr("IDS_DELETING_LOCAL_DB_MESSAGES"), 0, QString());
        const qint64 n = source->sizeThrow();
        db->beginEdit();
        inEdit = true;
        QStringList files;
        for (qint64 i = 0; i < n; ++i) {
            if (form->isCancel()) throw -1;
            form->invokeUpdateProgress(QString(), int((i + 1) / double(n) * 100.0), QString());
            _Message m = source->msgThrow(i);
            db->deleteMessage(&m);
            if (m.media) files << m.media->mediaPath << m.media->thumbPath << m.media->xmppThumbPath;
        }
        if (form->isCancel()) throw -1;
        inEdit = false;
        db->endEdit(true);  // a failed commit throws after rolling back
        // The rows are gone for good only now; until then a cancel or an error brings them back,
        // and their files must still be there.
        for (const QString& f : files) removeMediaFile(db->mediaRoot(), f);
        form->invokeSucceed(tr("IDS_SUC_DELETE_%1_MESSAGES").arg(n));
    } catch (int) {
        if (inEdit) db->endEdit(false);
    } catch (const std::exception& e) {
        if (inEdit) db->endEdit(false);
        form->invokeErrorOccurred(QString::fromUtf8(e.what()));
    } catch (...) {
        if (inEdit) db->endEdit(false);
        form->invokeErrorOccurred(unknownError());
    }
}

void thread_sleep(int seconds) {
    ::sleep(static_cast<unsigned>(seconds));
}
