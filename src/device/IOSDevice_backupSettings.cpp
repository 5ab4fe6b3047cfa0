/*
 * Reads the phone's "com.apple.mobile.backup" settings. When a checked setting is on, it shows a
 * warning with a picture and refuses the transfer. Any failure to read the settings counts as
 * allowed.
 */
#include <exception>

#include "common/PlistCFType.h"
#include "common/tipsutil.h"
#include "device/IOSDevice.h"
#include "device/mobiledevice.h"

bool IOSDevice::checkiTunesBackupSettings(bool checkICloud, bool checkEncrypt, QString iCloudText,
                                          QString encryptText) const {
    try {
        const PlistCFType settings =
            mobiledevice_info(udid, QStringLiteral("com.apple.mobile.backup"), QString());
        // A phone that answers with no dictionary is not held back.
        if (!settings.isCFDictionary()) return true;
        const QString form = QStringLiteral("%1<br/><br/><img src=\"%2\"/>");
        // A missing key reads as false through the given default.
        if (checkICloud && settings.get(QStringLiteral("CloudBackupEnabled")).CFNumberBool(false)) {
            if (iCloudText.isEmpty())
                iCloudText = QStringLiteral(
                    "Failed to transfer data to device. Please turn off iCloud backup on your iPhone to try "
                    "again.");
            // The message is followed by a blank line and then the picture from the program's
            // resources.
            Tips::warning(form.arg(iCloudText, QStringLiteral(":res/close_icloudbk.jpg")));
            return false;
        }
        // The iCloud check comes first, so when both apply only its warning shows.
        if (checkEncrypt && settings.get(QStringLiteral("WillEncrypt")).CFNumberBool(false)) {
            if (encryptText.isEmpty())
                encryptText = QStringLiteral(
                    "Failed to transfer data to device. Your iTunes backup is encrypted. Please run iTunes "
                    "on "
                    "computer and then uncheck \"Encrypt iPhone backup\" option to try again.");
            Tips::warning(form.arg(encryptText, QStringLiteral(":res/close_itunesbkenc.jpg")));
            return false;
        }
    } catch (const std::exception&) {
        // An exception while reading the phone also allows the transfer.
        return true;
    }
    return true;
}
