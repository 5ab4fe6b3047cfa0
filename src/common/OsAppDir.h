#pragma once
// The per-user folder under which the program keeps its data folder and where
// iTunes keeps its backups ("MobileSync/Backup").
#include <QDir>

// macOS: "~/Library/Application Support"; elsewhere the XDG data home
// (normally "~/.local/share").
QDir g_osAppDir();
