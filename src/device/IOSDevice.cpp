#include "device/IOSDevice.h"

#include <QRegularExpression>
#include <QStringList>

#include "common/DataFolder.h"
#include "whatsapp/WhatsAppPlaces.h"

IOSDevice::IOSDevice() = default;
IOSDevice::~IOSDevice() = default;

QDir IOSDevice::deviceDir(const QString& root) const {
    // The udid nests unchanged below the folder (a virtual iPhone's whole path with
    // it), but a "." or ".." component of it never leads out of the folder.
    QStringList parts = udid.split(QLatin1Char('/'));
    for (QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..")) part.clear();
    }
    const QString path = root + QLatin1Char('/') + parts.join(QLatin1Char('/'));
    QDir dir(path);
    if (!dir.exists()) QDir().mkpath(dir.absolutePath());
    return dir;
}

QDir IOSDevice::cacheDir() const {
    return deviceDir(g_iosCacheRootPath());
}

QDir IOSDevice::staticCacheDir() const {
    // The data folder names the saved copy of one device only for a plain udid; a virtual
    // iPhone's udid is a whole path, which nests below the folder.
    return deviceDir(g_iosStaticCacheRootPath());
}

QDir IOSDevice::whatsAppRootDir() const {
    return QDir(cacheDir().absoluteFilePath(QLatin1String(waplaces::kBundleId)));
}

QList<int> IOSDevice::versionList() const {
    static const QRegularExpression rx(QStringLiteral("\\.?(\\d+)"));
    QList<int> numbers;
    auto it = rx.globalMatch(productVersion);
    while (it.hasNext()) numbers.append(it.next().captured(1).toInt());
    return numbers;
}
