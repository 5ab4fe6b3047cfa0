#pragma once
// Uploading single files into an attached iPhone's file tree over a started AFC client.
#include <QString>

class mobiledevice_afc;

// Uploads localFile to deviceFile, making the device folder first when it is missing.
// Nothing happens when localFile does not exist, deviceFile is empty, or overwrite is
// false and the device already has a file there. Throws std::runtime_error ("can not
// create %1.", "can not read %1.", "read %1 error. %2", "write device file %1 error.").
void sendFile2IOS(mobiledevice_afc& afc, const QString& localFile, const QString& deviceFile, bool overwrite);

// sendFile2IOS() to deviceRoot joined with relPath (one leading "/" dropped), never
// overwriting; nothing happens when relPath is empty after that. The last argument is
// not consulted.
void sendFile2IOSAbs(mobiledevice_afc& afc, const QString& localFile, const QString& deviceRoot,
                     const QString& relPath, bool);

// path with one leading "/" removed.
QString formatAbsPath(const QString& path);
