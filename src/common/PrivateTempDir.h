#pragma once
// The program's private temporary folder. Decrypted backup data and chat media
// are only ever written below it, never into a folder other users can read.
#include <QString>

// Absolute path of the folder, created on demand. On macOS it is QDir::tempPath(),
// which is already per user. Elsewhere it is a folder with mode 0700 owned by the
// user, below the user's cache folder (or, failing that, the runtime folder).
// Returns an empty text when no such folder can be had; callers treat that as a
// failure instead of falling back to a shared folder.
QString g_privateTempPath();
