#pragma once
// What the program advises when something of this computer stands between the user and
// the phone or its backups: on macOS the iTunes and Finder advice, elsewhere what helps
// on this system (the usbmuxd service, the cable, trusting the computer; the folder
// searched for backups and its read permission). Every such text is chosen here.
#include <QString>

namespace platformadvice {

// The steps that follow "Failed to Detect Your Phone." in the no-iPhone tip.
QString noPhoneSteps();

// The start-up warning when the device events cannot be subscribed to.
QString deviceEventsFailed();

// What to do when pairing with a phone fails; the pairing error's detail follows it.
QString pairingFailed();

// The advice after "Cannot find <file>" for a backup folder that cannot be read;
// backupsFolder is the folder searched for backups (shown escaped).
QString backupFileMissing(const QString& backupsFolder);

// The warning of the backup list when no backup was found in backupsFolder (shown escaped).
QString noBackupsFound(const QString& backupsFolder);

}  // namespace platformadvice
