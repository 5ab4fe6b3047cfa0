/*
 * Picks the per-user base folder: a fixed folder under home on macOS, Qt's generic data location
 * elsewhere.
 */
#include "common/OsAppDir.h"

#include <QStandardPaths>

QDir g_osAppDir() {
#ifdef Q_OS_MACOS
    return QDir(QDir::homePath() + QStringLiteral("/Library/Application Support"));
#else
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
#endif
}
