/*
 * Start-up hook for the device layer: it records the given iTunes folder and reports success
 * without loading anything.
 */
#include "device/mobiledevice_loader.h"

#include "common/tipsutil.h"

namespace {
// Written at start-up in the GUI thread, only read afterwards.
QString _uwpiTunesPath;
}  // namespace

int mobiledevice_init() {
    QString error;
    const int rc = mobiledevice_loader_ini(error, QString(), QStringList());
    // A result of 0 or below shows error to the user and yields 0.
    if (rc <= 0) {
        Tips::warning(error);
        return 0;
    }
    return rc;
}

int mobiledevice_loader_ini(QString& error, QString uwpiTunesPath, QStringList list) {
    Q_UNUSED(error);
    Q_UNUSED(list);
    _uwpiTunesPath = uwpiTunesPath;
    return 1;
}

QString mobiledevice_loader_ini_uwpiTunesPath() {
    return _uwpiTunesPath;
}

QString mobiledevice_exe32_path(QString name, QProcessEnvironment& env) {
    Q_UNUSED(env);
    return QStringLiteral(
               "/System/Library/PrivateFrameworks/MobileDevice.framework/Versions/A/"
               "AppleMobileDeviceHelper.app/"
               "Contents/Resources/") +
           name;
}
