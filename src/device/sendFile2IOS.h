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

// Puts localFile in place of the phone's database devicePath so that the phone holds, at every
// point and whatever fails, a database SQLite reads with all it held: its own with its "-wal"
// and "-shm", or the new one whole. The new file travels as "<devicePath>.sending" and is
// renamed into place; the phone's log companions wait beside it as "<name>.aside" meanwhile and
// go only once the new file is seen in place; "<devicePath>.sending.record" (its size and
// SHA-256) marks a send under way, so that the next one can tell what a broken-off send left.
// With emptyCompanions, localFile's own "-wal" and "-shm" (empty) follow the new file. Only
// verified answers count: a request that fails is never taken for "no such file", and the
// connection is made anew to look once it went. Nothing happens when localFile is no file.
// Throws std::runtime_error when the new file is not in place (the phone then keeps its own
// with its log) or when what the phone holds cannot be told (then nothing more is touched).
void replaceDatabaseOnPhone(mobiledevice_afc& afc, const QString& localFile, const QString& devicePath,
                            bool emptyCompanions);

// path with one leading "/" removed.
QString formatAbsPath(const QString& path);
