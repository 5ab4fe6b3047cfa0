#pragma once
// The per-user data folder and the places of the state the program keeps in it.
//
// Layout below g_osAppDir():
//   TamberLinox/                                         default base folder
//   TamberLinox/7C1E93A05B2D4F68A9E0C3D15B7F2A46.redirect  optional redirect file
//   <base>/7C1E93A05B2D4F68A9E0C3D15B7F2A46/             the data folder
//   <data folder>/local_databases/                       local databases
// The redirect file holds the path of another base folder and nothing else; it
// applies only when that path exists.
#include <QDir>
#include <QString>

#include "common/OsAppDir.h"

// Cache of the data folder's absolute path: empty until the first g_dataSaveDir()
// call, which the start-up routine makes before any worker thread exists.
extern QString g_curDataSaveDirPath;

// Absolute path of the default base folder "TamberLinox".
QString g_defaultSaveDirPath();

// The base folder named by the redirect file, or empty when there is no redirect
// file, it cannot be read, or what it names does not exist.
QString g_dataSaveDirLink();

// Writes the redirect file (UTF-8, no line break). Nothing happens when it cannot
// be written. Takes effect at the next start.
void g_setDataSaveDirLink(QString path);

// The data folder, fixed for the life of the process; created again by every call
// when it is missing.
QDir g_dataSaveDir();

// "local_databases" in the data folder, created when missing.
QDir g_localDbDir();
