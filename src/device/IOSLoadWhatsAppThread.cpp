#include "device/IOSLoadWhatsAppThread.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include "common/FileUtils.h"
#include "common/PrivateFolder.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/ThrowText.h"
#include "common/UndoGuards.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

constexpr int kDownloadBlock = 524288;

}  // namespace

IOSLoadWhatsAppThread::IOSLoadWhatsAppThread(QSharedPointer<IOSDevice> dev, ProgressForm& progress,
                                             QObject* parent)
    : QThread(parent),
      device(std::move(dev)),
      form(&progress),
      afc(device->udid),
      whatsAppRoot(device->whatsAppRootDir()),
      cache(device->cacheDir().absoluteFilePath(QLatin1String(waplaces::kBundleId) +
                                                QStringLiteral(".manifest.db"))) {}

IOSLoadWhatsAppThread::~IOSLoadWhatsAppThread() {
    wait();
}

void IOSLoadWhatsAppThread::run() {
    form->invokeUpdateProgress(tr("IDS_LOADING_IOS_WHATSAPP_DATA"), 99, QString());
    loadedDirectly = false;
    form->invokeSucceed(QString());
}

void IOSLoadWhatsAppThread::copy(QString devicePath, QDir localDir, bool useCache) {
    if (!m_afcStartTried) {
        m_afcStartTried = true;
        afc.startService();
    }
    if (!localDir.exists()) g_mkpathPrivate(localDir.absolutePath());

    for (const _AfcFileInfo& entry : afc.ls_finfo(devicePath)) {
        if (form->isCancel()) throw -1;
        // The device's name becomes a local name: one plain component, never "." or "..".
        const QString name = g_formatFileName(QFileInfo(entry.path).fileName());
        if (!safepath::isSafeFileName(name)) continue;
        form->invokeUpdateProgress(QString(), -1, tr("Loading %1").arg(name));

        if (entry.isDir()) {
            copy(entry.path, QDir(localDir.absoluteFilePath(name)), useCache);
            continue;
        }
        if (!entry.isFile()) continue;

        const QString target = localDir.absoluteFilePath(name);
        const int secs = int(entry.mtime.toSecsSinceEpoch());
        // A time of 0 is also what the cache answers for a file it never saw: such a file
        // is fetched, never taken as fetched already.
        if (useCache && secs != 0 && cache.fileDateSecs(entry.path) == secs) continue;
        const bool thumb = QFileInfo(name).suffix().compare(QLatin1String("thumb"), Qt::CaseInsensitive) == 0;

        AfcFile source;
        if (!afc.readFile(entry.path, source)) {
            if (thumb) continue;
            g_throwText(tr("Please restart your phone to try again.<br/><br/>can not read %1.")
                            .arg(htmlEncode(entry.path)));
        }
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            if (thumb) continue;
            g_throwText(tr("can not create %1.%2").arg(htmlEncode(target), htmlEncode(out.errorString())));
        }
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The file being written goes again when it is not complete.
        CreatedPathsGuard partial;
        partial.addFile(target);

        if (buffer.isEmpty()) buffer.resize(kDownloadBlock);
        qint64 total = 0;
        bool complete = false;
        while (!form->isCancel()) {
            const int n = source.read(buffer.data(), buffer.size());
            if (n == 0) {
                complete = true;
                break;
            }
            if (n < 0) {
                // A read the device failed is no end of the file: a shortened copy would
                // be kept, and with its date recorded never fetched again.
                out.close();
                partial.undo();
                if (thumb) break;
                g_throwText(tr("Please restart your phone to try again.<br/><br/>can not read %1.")
                                .arg(htmlEncode(entry.path)));
            }
            if (out.write(buffer.constData(), n) < 0) {
                const QString error = out.errorString();
                out.close();
                partial.undo();
                g_throwText(tr("write file %1 failed. %2").arg(htmlEncode(target), htmlEncode(error)));
            }
            total += n;
            // The numbers go in first: a "%" in a device name is no place marker.
            const QLocale locale;
            QString text = tr("Loading %1, %L2KB / %L3KB");
            text.replace(QLatin1String("%L2"), locale.toString(total / 1024));
            text.replace(QLatin1String("%L3"), locale.toString(entry.size / 1024));
            form->invokeUpdateProgress(QString(), -1, text.replace(QLatin1String("%1"), name));
        }
        if (!complete) {
            out.close();
            partial.undo();
            if (thumb && !form->isCancel()) continue;
            throw -1;
        }
        out.close();
        partial.release();
        if (useCache) cache.setFileDate(entry.path, secs);
    }
}
