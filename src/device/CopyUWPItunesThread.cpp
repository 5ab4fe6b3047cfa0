/*
 * Copies a file or folder tree into the home folder's "tamberlinox_itunes" on a worker thread and
 * reports each file's name to the progress form. After copyFiles succeeds, it writes an empty
 * marker file in the copy so that isUWPItunesCopied can tell the copy is complete. On failure the
 * form gets the error and no marker is written.
 */
#include "device/CopyUWPItunesThread.h"

#include <QFile>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"

namespace {

const char* const kMarker = "__CopyUWPItunesThread";

QString copyRootPath() {
    return QDir(QDir::homePath()).absoluteFilePath(QStringLiteral("tamberlinox_itunes/"));
}

}  // namespace

CopyUWPItunesThread::CopyUWPItunesThread(QString source, bool clearFirst, ProgressForm& progress,
                                         QObject* parent)
    : QThread(parent), m_source(std::move(source)), m_clearFirst(clearFirst), m_progress(&progress) {}

CopyUWPItunesThread::~CopyUWPItunesThread() {
    // Waits for run() to end, so a running copy never uses the members or the progress form after
    // the object is gone.
    wait();
}

QDir CopyUWPItunesThread::uwpItunesSaveDir(QString source) {
    return QDir(copyRootPath() + QLatin1Char('/') + QFileInfo(source).fileName());
}

bool CopyUWPItunesThread::isUWPItunesCopied(QDir saveDir) {
    return QFileInfo(saveDir.absoluteFilePath(QLatin1String(kMarker))).isFile();
}

bool CopyUWPItunesThread::copyFiles(const QFileInfo& source, QDir dest, QString& error) {
    if (!dest.exists()) QDir().mkpath(dest.absolutePath());
    if (source.isFile()) {
        m_progress->invokeUpdateProgress(QString(), -1, source.fileName());
        const QString target = dest.absoluteFilePath(source.fileName());
        // An existing target is kept, so a rerun without clearFirst copies only what is still
        // missing.
        if (QFileInfo::exists(target)) return true;
        QFile file(source.absoluteFilePath());
        if (!file.copy(target)) {
            error = file.errorString();
            return false;
        }
        return true;
    }
    if (source.isDir()) {
        // A folder is made again by name inside dest; the recursive call creates it with mkpath
        // before its first entry.
        const QDir into(dest.absoluteFilePath(source.fileName()));
        const QFileInfoList entries =
            QDir(source.absoluteFilePath())
                .entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& entry : entries)
            if (!copyFiles(entry, into, error)) return false;
        return true;
    }
    return true;
}

void CopyUWPItunesThread::run() {
    m_progress->invokeUpdateProgress(tr("Initiating iTunes..."), 99, QString());
    const QString root = copyRootPath();
    // Clears the whole "tamberlinox_itunes" folder, not only this source's copy: every earlier
    // copy in it goes too.
    if (m_clearFirst) g_delDirCascade(root);
    QString error;
    if (!copyFiles(QFileInfo(m_source), QDir(root), error)) {
        m_progress->invokeErrorOccurred(tr("Can not copy iTunes files. %1").arg(error));
        return;
    }
    QFile marker(uwpItunesSaveDir(m_source).absoluteFilePath(QLatin1String(kMarker)));
    if (marker.open(QIODevice::WriteOnly)) marker.close();
    m_progress->invokeSucceed(QString());
}
