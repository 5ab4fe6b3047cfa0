#include "view/ExportFileCopy.h"

#include <QFile>
#include <QFileInfo>

ExportCopyResult g_exportCopyFile(const QString& source, const QString& destination, QString* error) {
    QFile in(source);
    if (!QFileInfo(source).isFile() || !in.open(QIODevice::ReadOnly)) return ExportCopyResult::NoSource;
    QFile out(destination);
    auto fail = [&](const QString& reason) {
        if (error) *error = reason;
        if (out.isOpen()) out.close();
        if (QFileInfo(destination).isFile()) QFile::remove(destination);
        return ExportCopyResult::WriteFailed;
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (error) *error = out.errorString();
        return ExportCopyResult::WriteFailed;
    }
    static const qint64 kChunk = 64 * 1024;
    thread_local QByteArray buffer(int(kChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), kChunk);
        if (n < 0) return fail(in.errorString());
        if (n == 0) break;
        if (out.write(buffer.constData(), n) != n) return fail(out.errorString());
    }
    if (!out.flush()) return fail(out.errorString());
    out.close();
    if (out.error() != QFileDevice::NoError) return fail(out.errorString());
    return ExportCopyResult::Copied;
}
