/*
 * Advice texts shown when no phone is found, device events cannot be watched, pairing fails, or
 * backups are missing or unreadable. Both platform branches define the same functions, so callers
 * are the same on every platform. The macOS texts point to a help page built from the server
 * address and ignore the backups folder argument; the other texts name that folder instead. All
 * texts are rich text, so anything inserted into them is HTML-escaped or already markup.
 */
#include "common/PlatformAdvice.h"

#include <QCoreApplication>
#include <QDir>

#include "common/ServerBase.h"

namespace platformadvice {

#ifdef Q_OS_MACOS

namespace {

// Joined onto the server address by g_serverUrl for the "HERE" links below.
const char kBackupAccessHelpPath[] = "/help/itunes-backup-access.html";

}  // namespace

QString noPhoneSteps() {
    return QCoreApplication::translate(
        "MainWindow",
        "For iPhone, please follow these steps:<br/>1. Use your passcode to unlock iPhone.<br/>2. "
        "Connect your iPhone with another USB port.<br/>3. Exit Tamberlinox and then launch iTunes "
        "(Finder  if MacOS 10.15 or above) to install USB driver.");
}

QString deviceEventsFailed() {
    return QCoreApplication::translate(
        "MainWindow",
        "Failed to detect iPhone. Please launch iTunes (Finder if MacOS 10.15 or above) first and then "
        "re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), "
        "please restart Tamberlinox software.");
}

QString pairingFailed() {
    return QCoreApplication::translate(
        "mobiledevice_pair",
        "Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once "
        "your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Tamberlinox "
        "software.");
}

// The backups folder is unused here; the advice is the help link alone.
QString backupFileMissing(const QString&) {
    const QString link = g_serverUrl(QLatin1String(kBackupAccessHelpPath)).toString();
    return QCoreApplication::translate(
               "QObject",
               "<br/>If you are using MacOS 10.14 or above,  please click <a href=\"%1\">HERE</a>.")
        .arg(link);
}

QString noBackupsFound(const QString&) {
    const QString link = g_serverUrl(QLatin1String(kBackupAccessHelpPath)).toString();
    // Only the sentence goes through translation; the anchor is appended untranslated, with the
    // link HTML-escaped.
    return QCoreApplication::translate(
               "LoadItunesBackupDlg",
               "Can't find any backups. If you are using MacOS 10.14 or above,  please "
               "click ") +
           QStringLiteral("<a href=\"%1\">HERE</a>.").arg(link.toHtmlEscaped());
}

#else

namespace {

// Every text of this branch is looked up under the context "PlatformAdvice", while the macOS texts
// use the contexts of their callers, so each set needs its own translations.
QString tr(const char* text) {
    return QCoreApplication::translate("PlatformAdvice", text);
}

// Native separators come first and escaping second, so a folder such as "a&b" appears as literal
// text ("a&amp;b") in rich text.
QString escapedFolder(const QString& folder) {
    return QDir::toNativeSeparators(folder).toHtmlEscaped();
}

}  // namespace

QString noPhoneSteps() {
    return tr(
        "For iPhone, please follow these steps:<br/>1. Unlock your iPhone with its passcode and, when it "
        "asks, tap \"Trust\" to trust this computer.<br/>2. Connect your iPhone with another USB cable or "
        "port.<br/>3. Make sure the usbmuxd service is installed and running (for example \"sudo systemctl "
        "start usbmuxd\"), then re-connect your iPhone.");
}

QString deviceEventsFailed() {
    return tr(
        "Failed to detect iPhone. The usbmuxd service, through which Tamberlinox reaches an iPhone, "
        "cannot be reached. Please make sure it is installed and running (for example \"sudo systemctl "
        "start usbmuxd\"), connect your iPhone with its USB cable, tap \"Trust\" on your iPhone when it "
        "asks, and then restart Tamberlinox software.");
}

QString pairingFailed() {
    return tr(
        "Please make sure the usbmuxd service is running (for example \"sudo systemctl start usbmuxd\"), "
        "connect your iPhone with its USB cable, unlock it and tap \"Trust\" when it asks whether to trust "
        "this computer, then re-connect your iPhone.");
}

// The folder is inserted with %1 after translation, so translations must keep the placeholder.
QString backupFileMissing(const QString& backupsFolder) {
    return tr("<br/>Please make sure the backup folder is complete and that your user may read it. "
              "Tamberlinox looks for iPhone backups in %1.")
        .arg(escapedFolder(backupsFolder));
}

QString noBackupsFound(const QString& backupsFolder) {
    return tr("Can't find any backups. Tamberlinox looks for iPhone backups in %1. Please copy the backup "
              "folders there and make sure your user may read them.")
        .arg(escapedFolder(backupsFolder));
}

#endif

}  // namespace platformadvice
