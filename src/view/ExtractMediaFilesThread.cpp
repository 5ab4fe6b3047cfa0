#include "view/ExtractMediaFilesThread.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <ctime>
#include <stdexcept>

#include <utime.h>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/UndoGuards.h"
#include "view/ExportFileCopy.h"

static_assert(sizeof(time_t) >= 8, "file times after 2038 need a 64-bit time_t");

namespace {

const qint64 kUnix2001 = 978307200;  // 2001-01-01 00:00 UTC in seconds since 1970

std::runtime_error errorText(const QString& text) {
    return std::runtime_error(text.toUtf8().toStdString());
}

}  // namespace

ExtractMediaFilesThread::ExtractMediaFilesThread(PAbsWAMsgsSource source, QDir target, ProgressForm& form,
                                                 QObject* parent)
    : QThread(parent), m_source(source), m_target(target), m_form(&form) {}

// A run still going is asked to stop and waited for.
ExtractMediaFilesThread::~ExtractMediaFilesThread() {
    requestInterruption();
    wait();
}

bool ExtractMediaFilesThread::setFileTimes(const QString& path, double storeTime) {
    // Whole seconds toward zero, in 64 bits: times after January 2038 stay right.
    if (!std::isfinite(storeTime) || std::fabs(storeTime) > 1e15) return false;
    struct utimbuf times;
    times.actime = times.modtime = time_t(qint64(std::trunc(storeTime)) + kUnix2001);
    return utime(QFile::encodeName(path).constData(), &times) == 0;
}

void ExtractMediaFilesThread::run() {
    m_copied = 0;
    CreatedPathsGuard created;
    bool ownFolder = false;
    const QString folder = m_target.absolutePath();
    try {
        m_form->invokeUpdateProgress(tr("IDS_EXTRACTING_MEDIA_FILES"), -1, QString());
        const QFileInfo info(folder);
        if (!info.isDir()) {
            if (info.exists() || info.isSymLink() || !created.makeFolder(folder))
                throw errorText(tr("Can not create folder %1.").arg(QDir::toNativeSeparators(folder)));
            ownFolder = true;
        }
        const QDir target(folder);

        // Copies path into the target folder under a free name; "" when there is no file
        // to copy. A copy that cannot be written (a name the file system refuses, a file
        // over its size limit, a full disk) is skipped and reported at the end.
        CopyFailures failures;
        auto copyIn = [&](const QString& path) -> QString {
            if (path.isEmpty()) return QString();
            // Joined by hand: QDir would take a name that starts with ':' for a resource path.
            const QString destination =
                g_getValidFilePath(target.path() + QLatin1Char('/') + QFileInfo(path).fileName());
            QString reason;
            const ExportCopyResult copied = g_exportCopyFile(path, destination, &reason);
            if (copied == ExportCopyResult::NoSource) return QString();
            if (copied == ExportCopyResult::WriteFailed) {
                failures.add(QFileInfo(path).fileName(), reason);
                return QString();
            }
            if (!ownFolder) created.addFile(destination);
            ++m_copied;
            return destination;
        };

        const qint64 total = m_source ? m_source->sizeThrow() : 0;
        int lastPercent = -1;
        for (qint64 p = 1; p <= total; ++p) {
            if (m_form->isCancel() || isInterruptionRequested()) {
                // What was copied stays; a cancel reports nothing.
                created.release();
                return;
            }
            const int percent = int(double(p) / double(total) * 100.0);
            if (percent != lastPercent) {
                m_form->invokeUpdateProgress(QString(), percent, QString());
                lastPercent = percent;
            }
            const _Message msg = m_source->msgThrow(p - 1);
            const _MediaItem* media = msg.media.data();
            if (!media) continue;

            QString written;
            if (msg.ZMESSAGETYPE == WAMsgLocation) {
                written = copyIn(media->thumbPath);
            } else if (msg.ZMESSAGETYPE == WAMsgContact) {
                const QString prefix = media->vCardFileNamePrefix(msg.Z_PK);
                if (media->vCards.isEmpty() || !safepath::isSafeFileName(prefix + QStringLiteral(".vcf")))
                    continue;
                const QString card =
                    g_getValidFilePath(target.absoluteFilePath(prefix + QStringLiteral(".vcf")));
                const QString photo =
                    g_getValidFilePath(target.absoluteFilePath(prefix + QStringLiteral(".jpg")));
                media->saveVCard(photo, card);
                if (QFileInfo::exists(photo) && !ownFolder) created.addFile(photo);
                if (!QFileInfo::exists(card)) {
                    failures.add(QFileInfo(card).fileName());
                    continue;
                }
                if (!ownFolder) created.addFile(card);
                ++m_copied;
                written = card;
            } else {
                // The media file, or its thumbnail while the file itself is missing.
                written = copyIn(media->displayPath);
            }
            if (!written.isEmpty()) setFileTimes(written, msg.ZMESSAGEDATE);
        }
        created.release();
        if (failures.isEmpty()) {
            m_form->invokeSucceed(tr("IDS_SUC_EXTRACT_MEDIA_FILES_TO_%1").arg(htmlEncode(folder)));
        } else {
            // What was copied stays; the box says what is missing.
            m_form->invokePartlyFailed(
                tr("Not every attachment could be extracted to %1.").arg(htmlEncode(folder)) +
                QStringLiteral("<br/><br/>") + failures.boxText());
        }
    } catch (const std::exception& e) {
        // Nothing half-done stays: the copies of this run go, and its folder.
        if (ownFolder) g_delDirCascade(folder);
        created.undo();
        m_form->invokeErrorOccurred(htmlEncode(QString::fromUtf8(e.what())));
    }
}
