#pragma once
// The record of one iPhone: an attached one, a virtual one (a folder of WhatsApp files
// on the computer) or a temporary one standing for an iTunes backup being written.
// The window fills the fields directly; the record is held as QSharedPointer<IOSDevice>.
#include <QDir>
#include <QList>
#include <QString>

class IOSDevice {
public:
    QString deviceName;                   // "DeviceName"; a virtual iPhone's folder name
    QString udid;                         // device id; a virtual iPhone's folder path
    QString mobileSubscriberCountryCode;  // "MobileSubscriberCountryCode"
    QString productVersion;               // "ProductVersion", such as 12.4.1
    QString productType;                  // "ProductType"
    QString passcode;                     // password of the device's encrypted backups

    IOSDevice();
    ~IOSDevice();
    IOSDevice(const IOSDevice&) = delete;
    IOSDevice& operator=(const IOSDevice&) = delete;

    // "ios_cache/" + udid in the data folder, created with its parents when missing.
    QDir cacheDir() const;
    // "ios_static_cache/" + udid in the data folder (the saved copy), created likewise.
    QDir staticCacheDir() const;
    // cacheDir()'s "net.whatsapp.WhatsApp"; the cache folder is created, this one is not.
    QDir whatsAppRootDir() const;
    // The numbers of productVersion: "12.4.1" gives 12, 4, 1; "8.a.3" gives 8, 3.
    QList<int> versionList() const;
    // Whether the phone's backup settings allow a transfer: false, after a warning box
    // saying what to change, when the iCloud test is on and iCloud backup is on, or when
    // the encryption test is on and backups are encrypted. An empty text gives the
    // default one. A phone that cannot be read allows it. GUI thread only.
    bool checkiTunesBackupSettings(bool checkICloud, bool checkEncrypt, QString iCloudText,
                                   QString encryptText) const;

private:
    QDir deviceDir(const QString& root) const;
};
