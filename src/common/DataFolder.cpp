#include "common/DataFolder.h"

#include <QFile>
#include <QFileInfo>

QString g_curDataSaveDirPath;

namespace {

const char kDataFolderName[] = "7C1E93A05B2D4F68A9E0C3D15B7F2A46";

QString redirectFilePath() {
    return g_osAppDir().absoluteFilePath(QStringLiteral("TamberLinox/") + QLatin1String(kDataFolderName) +
                                         QStringLiteral(".redirect"));
}

}  // namespace

QString g_defaultSaveDirPath() {
    return g_osAppDir().absoluteFilePath(QStringLiteral("TamberLinox"));
}

QString g_dataSaveDirLink() {
    QFile file(redirectFilePath());
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QByteArray bytes = file.readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) bytes.truncate(zero);
    const QString path = QString::fromUtf8(bytes);
    if (path.isEmpty() || !QFileInfo::exists(path)) return QString();
    return path;
}

void g_setDataSaveDirLink(QString path) {
    QFile file(redirectFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(path.toUtf8());
}

QDir g_dataSaveDir() {
    if (g_curDataSaveDirPath.isEmpty()) {
        QString base = g_dataSaveDirLink();
        if (base.isEmpty()) base = g_defaultSaveDirPath();
        g_curDataSaveDirPath = QDir(base).absoluteFilePath(QLatin1String(kDataFolderName));
    }
    QDir().mkpath(g_curDataSaveDirPath);
    return QDir(g_curDataSaveDirPath);
}

QDir g_localDbDir() {
    QDir dir(g_dataSaveDir().absoluteFilePath(QStringLiteral("local_databases")));
    if (!dir.exists()) QDir().mkpath(dir.absolutePath());
    return dir;
}
