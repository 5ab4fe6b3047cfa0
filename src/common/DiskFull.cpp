/*
 * Turns errno values and QFileDevice errors into one shared disk-full text, and otherwise falls
 * back to the system's or the device's own message.
 */
#include "common/DiskFull.h"

#include <QCoreApplication>
#include <QFileDevice>

#include <cerrno>
#include <cstring>

QString g_diskFullText() {
    return QCoreApplication::translate("BackupManifest", "The disk is full.");
}

bool g_isDiskFull(int errnoValue) {
    return errnoValue == ENOSPC || errnoValue == EDQUOT;
}

QString g_ioErrorText(int errnoValue) {
    if (g_isDiskFull(errnoValue)) return g_diskFullText();
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

QString g_fileErrorText(const QFileDevice& file) {
    if (file.error() == QFileDevice::ResourceError) return g_diskFullText();
    const QString text = file.errorString();
    // NoError or an empty text gives "write error", so a caller never shows an empty reason.
    return file.error() == QFileDevice::NoError || text.isEmpty() ? QStringLiteral("write error") : text;
}
