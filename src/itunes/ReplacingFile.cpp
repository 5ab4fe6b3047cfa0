#include "itunes/ReplacingFile.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace {

[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toUtf8().toStdString());
}

QString tr(const char* text) {
    return QCoreApplication::translate("BackupManifest", text);
}

}  // namespace

ReplacingFile::ReplacingFile(const QString& destination)
    : m_destination(destination), m_file(destination + QStringLiteral(".tlx-XXXXXX")) {}

ReplacingFile::~ReplacingFile() = default;

QIODevice& ReplacingFile::openThrow() {
    if (!m_file.open()) fail(tr("can not create %1. %2").arg(m_destination, m_file.errorString()));
    return m_file;
}

void ReplacingFile::copyFromThrow(QFile& in) {
    QIODevice& out = openThrow();
    QByteArray buffer;
    while (!(buffer = in.read(1 << 16)).isEmpty())
        if (out.write(buffer) != buffer.size())
            fail(tr("can not write %1. %2").arg(m_destination, out.errorString()));
    if (in.error() != QFileDevice::NoError)
        fail(tr("can not write %1. %2").arg(m_destination, in.errorString()));
    commitThrow();
}

void ReplacingFile::commitThrow() {
    if (!m_file.flush() || ::fsync(m_file.handle()) != 0)
        fail(tr("can not write %1. %2").arg(m_destination, m_file.errorString()));
    m_file.close();
    if (std::rename(QFile::encodeName(m_file.fileName()).constData(),
                    QFile::encodeName(m_destination).constData()) != 0)
        fail(tr("can not write %1. %2").arg(m_destination, QString::fromLocal8Bit(std::strerror(errno))));
    m_file.setAutoRemove(false);
}
