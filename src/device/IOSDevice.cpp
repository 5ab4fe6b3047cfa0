#include "device/IOSDevice.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "common/DataFolder.h"
#include "common/PrivateFolder.h"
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
    // Chat folders below are named after phone numbers: only this user may list the cache
    // folders. What an earlier version made there is open to others: made private, whole,
    // the first time it is met.
    if (!dir.exists()) g_mkpathPrivate(dir.absolutePath());
    g_makePrivate(root);
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    if (QFileInfo(dir.absolutePath()).permissions() & others) g_makeTreePrivate(dir.absolutePath());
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
