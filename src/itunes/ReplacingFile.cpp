/*
 * Writes a replacement file under a unique temporary name beside its destination, then flushes it,
 * syncs it and renames it into place. Failures are thrown as translated text, and a temporary that
 * was never committed is left for QTemporaryFile to remove.
 */
#include "itunes/ReplacingFile.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "common/FileUtils.h"
#include "common/ThrowText.h"

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("BackupManifest", text);
}

}  // namespace

ReplacingFile::ReplacingFile(const QString& destination)
    : m_destination(destination), m_file(destination + QStringLiteral(".tlx-XXXXXX")) {}

ReplacingFile::~ReplacingFile() = default;

QIODevice& ReplacingFile::openThrow() {
    // Unbuffered: every write reaches the file at once, so that a full disk shows in the write
    // that meets it.
    if (!m_file.openUnbuffered())
        g_throwText(tr("can not create %1. %2").arg(m_destination, m_file.errorString()));
    return m_file;
}

void ReplacingFile::copyFromThrow(QFile& in) {
    QIODevice& out = openThrow();
    QByteArray buffer;
    // An empty read ends the loop both at the end of the input and on an error, so the error is
    // checked afterwards.
    while (!(buffer = in.read(1 << 16)).isEmpty()) {
        const QString failure = g_writeAll(&out, buffer.constData(), buffer.size());
        if (!failure.isEmpty()) g_throwText(tr("can not write %1. %2").arg(m_destination, failure));
    }
    if (in.error() != QFileDevice::NoError)
        g_throwText(tr("can not write %1. %2").arg(m_destination, in.errorString()));
    commitThrow();
}

void ReplacingFile::commitThrow() {
    errno = 0;
    // errno is cleared first so that the failure text reflects this flush or fsync; the data
    // reaches the disk before the rename makes it visible.
    if (!m_file.flush() || ::fsync(m_file.handle()) != 0)
        g_throwText(tr("can not write %1. %2").arg(m_destination, g_writeFailure(&m_file, errno)));
    m_file.close();
    if (std::rename(QFile::encodeName(m_file.fileName()).constData(),
                    QFile::encodeName(m_destination).constData()) != 0)
        g_throwText(
            tr("can not write %1. %2").arg(m_destination, QString::fromLocal8Bit(std::strerror(errno))));
    // Auto-removal is turned off only after a successful rename; any throw before this leaves the
    // temporary file to be deleted.
    m_file.setAutoRemove(false);
}
