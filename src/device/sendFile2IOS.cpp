#include "device/sendFile2IOS.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/ThrowText.h"
#include "device/mobiledevice_afc.h"

namespace {

constexpr int kSendBlock = 131072;

}  // namespace

void sendFile2IOS(mobiledevice_afc& afc, const QString& localFile, const QString& deviceFile,
                  bool overwrite) {
    if (!QFileInfo::exists(localFile) || deviceFile.isEmpty()) return;
    if (!overwrite && afc.fileInfo(deviceFile).isFile()) return;

    // The folder as the device sees it: device paths are rooted at the media area, never
    // at this computer's working folder.
    const QString devicePath =
        QDir::cleanPath(deviceFile.startsWith(QLatin1Char('/')) ? deviceFile : QLatin1Char('/') + deviceFile);
    QString folder = devicePath.left(devicePath.lastIndexOf(QLatin1Char('/')));
    if (folder.isEmpty()) folder = QStringLiteral("/");
    if (!afc.fileInfo(folder).isValid()) afc.mkdir(folder);

    AfcFile target;
    if (!afc.writeFile(deviceFile, target)) g_throwText(QStringLiteral("can not create %1.").arg(deviceFile));
    QFile source(localFile);
    if (!source.open(QIODevice::ReadOnly)) g_throwText(QStringLiteral("can not read %1.").arg(localFile));

    QByteArray buffer(kSendBlock, Qt::Uninitialized);
    while (!source.atEnd()) {
        const qint64 n = source.read(buffer.data(), kSendBlock);
        if (n < 0) g_throwText(QStringLiteral("read %1 error. %2").arg(localFile, source.errorString()));
        if (n == 0) continue;
        if (target.write(buffer.constData(), int(n)) != n)
            g_throwText(QStringLiteral("write device file %1 error.").arg(deviceFile));
    }
    target.close();
    source.close();
}

void sendFile2IOSAbs(mobiledevice_afc& afc, const QString& localFile, const QString& deviceRoot,
                     const QString& relPath, bool) {
    const QString rel = formatAbsPath(relPath);
    if (rel.isEmpty()) return;
    sendFile2IOS(afc, localFile, QDir(deviceRoot).filePath(rel), false);
}

QString formatAbsPath(const QString& path) {
    return path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
}
