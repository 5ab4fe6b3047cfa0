#pragma once
// The per-user data folder and the places of the state the program keeps in it.
//
// Layout below g_osAppDir():
//   TamberLinox/                                         default base folder
//   TamberLinox/7C1E93A05B2D4F68A9E0C3D15B7F2A46.redirect  optional redirect file
//   <base>/7C1E93A05B2D4F68A9E0C3D15B7F2A46/             the data folder
//   <data folder>/local_databases/                       local databases
//   <data folder>/qlogs/                                 daily log files
//   <data folder>/ios_cache/<udid>/                      files copied from an attached iPhone
//   <data folder>/ios_static_cache/<udid>/               a saved copy of such a folder
//   <data folder>/virtual_ios/                           folders shown as virtual iPhones
//   <data folder>/last-check-version-time                time of the last version check
//   <data folder>/last-adv                               last status-bar notice
//   <data folder>/__tamberlinox_iosbk_temp.path          removed whenever the staging folder is cleared
//   TamberLinox/__tamberlinox_iosbk_temp[/<name>]/       staging folder of device backups
// The redirect file holds the path of another base folder and nothing else; it
// applies only when that path exists. It moves the data folder, never the staging
// folder of device backups, which stays in the default base folder.
//
// Every name of the data folder is defined here and only here; the accessors below
// return absolute paths and create nothing unless they say so.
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

// "qlogs" in the data folder: the daily log files.
QString g_logDirPath();

// "ios_cache" in the data folder, the root of the iPhone caches ("Clear Cache files"
// removes it).
QString g_iosCacheRootPath();

// "ios_cache/<udid>" in the data folder: the files copied from one iPhone. Empty when
// udid is not a single safe path component (empty, "..", holding "/").
QString g_iosCacheDirPath(const QString& udid);

// "ios_static_cache" in the data folder, the root of the saved copies of iPhone caches.
QString g_iosStaticCacheRootPath();

// "ios_static_cache/<udid>" in the data folder: a saved copy of a device's cache.
// Empty when udid is not a single safe path component.
QString g_iosStaticCacheDirPath(const QString& udid);

// "virtual_ios" in the data folder: folders of WhatsApp files shown as virtual
// iPhones; only read.
QString g_virtualIosDirPath();

// "last-check-version-time" in the data folder: the time of the last version check.
QString g_lastCheckVersionTimeFilePath();

// "last-adv" in the data folder: the last status-bar notice, UTF-8 text.
QString g_lastAdvFilePath();

// The staging folder of device backups: "__tamberlinox_iosbk_temp" in the default
// base folder (never the redirect target), followed by "/" and name when name is
// not empty (the system uses "wa"). Empty when name is given but is not a single
// safe path component.
QString g_iosBackupStagingDirPath(const QString& name = QString());

// "__tamberlinox_iosbk_temp.path" in the data folder: deleted whenever the staging
// folder is cleared; nothing writes it.
QString g_iosBackupStagingMarkerFilePath();
