// Decrypting an encrypted Manifest.db as real backups hold it.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "itunes/BackupManifest.h"
#include "itunes/QOpenSSLEVPAES.h"

namespace {

[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toUtf8().constData());
}

}  // namespace

void BackupManifest::decryptManifestDbThrow(const QByteArray& key, const QString& src, const QString& dst) {
    if (key.size() != 32) fail(QStringLiteral("BackupManifest::decryptFileThrow, invalid key size."));
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(tr("can not open %1. %2").arg(src, in.errorString()));
    QFileInfo(dst).absoluteDir().mkpath(QStringLiteral("."));
    QTemporaryFile out(dst + QStringLiteral(".XXXXXX"));
    if (!out.open()) fail(tr("can not create %1. %2").arg(dst, out.errorString()));
    // Deciphered as whole blocks: the SQLite file is a whole number of 512-byte units, and a
    // block behind them is a padding block (sixteen bytes of 16) that goes.
    QOpenSSLEVPAES aes;
    if (!aes.init(EVP_aes_256_cbc(), key, QByteArray(16, '\0'), false) || !aes.setPadding(false) ||
        aes.updateAll(&in, &out, 8192) < 0 || aes.finalAll(&out, 8192) < 0 || !out.flush())
        fail(QStringLiteral("BackupManifest::decryptFile: decrypt failed. %1").arg(aes.errorString));
    const qint64 size = out.size();
    if (size % 512 == 16 && out.seek(size - 16) && out.read(16) == QByteArray(16, '\x10') &&
        !out.resize(size - 16))
        fail(tr("can not write %1. %2").arg(dst, out.errorString()));
    out.close();
    if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(dst).constData()) != 0)
        fail(tr("can not write %1. %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno))));
    out.setAutoRemove(false);
}
