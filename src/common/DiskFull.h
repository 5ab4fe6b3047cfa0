#pragma once
// The one text a failed write shows when the disk it writes to is full (no space left, or the
// user's quota used up), whichever road or library met it.
#include <QString>

// "The disk is full."
QString g_diskFullText();

// True for the errno values of a full disk: ENOSPC and EDQUOT.
bool g_isDiskFull(int errnoValue);

// The text of a failed read or write: g_diskFullText() for a full disk, else the system's own.
QString g_ioErrorText(int errnoValue);

class QFileDevice;
// The text of a file's last failure: g_diskFullText() when the disk is full (Qt's resource
// error), else the file's own error text ("write error" when it names none).
QString g_fileErrorText(const QFileDevice& file);
