// Whole-file AES-256-CBC of stored files and of an encrypted Manifest.db.
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "itunes/BackupManifest.h"
#include "itunes/QOpenSSLEVPAES.h"
#include "itunes/ReplacingFile.h"

namespace {

// The initialisation vector of the backup format's whole-file encryption: sixteen zero bytes,
// the same for every stored file and for Manifest.db.
const QByteArray& wholeFileIv() {
    static const QByteArray iv(16, '\0');
    return iv;
}

const int kChunk = 8192;

[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toUtf8().constData());
}

// A temporary file whose writes go straight to the file, so that a short write shows at once.
class UnbufferedTemporaryFile : public QTemporaryFile {
public:
    using QTemporaryFile::QTemporaryFile;
    bool openUnbuffered() { return QTemporaryFile::open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
};

}  // namespace

void BackupManifest::decryptFileThrow(const QByteArray& key, const QString& src, const QString& dst,
                                      void* ctx, void (*progress)(long long, long long, void*)) const {
    Q_UNUSED(ctx);
    Q_UNUSED(progress);
    if (key.size() != 32) fail(QStringLiteral("BackupManifest::decryptFileThrow, invalid key size."));
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(tr("can not open %1. %2").arg(src, in.errorString()));
    QFileInfo(dst).absoluteDir().mkpath(QStringLiteral("."));
    // The plain file is written beside the destination and renamed over it only when complete,
    // so that a failure never leaves a cut file under the destination's name. It is a working
    // copy that can be made again from the backup, so it is not flushed to the disk first.
    UnbufferedTemporaryFile out(dst + QStringLiteral(".XXXXXX"));
    if (!out.openUnbuffered()) fail(tr("can not create %1. %2").arg(dst, out.errorString()));
    QOpenSSLEVPAES aes;
    if (!aes.init(EVP_aes_256_cbc(), key, wholeFileIv(), false) || aes.updateAll(&in, &out, kChunk) < 0 ||
        aes.finalAll(&out, kChunk) < 0)
        fail(QStringLiteral("BackupManifest::decryptFile: decrypt failed. %1").arg(aes.errorString));
    out.close();
    if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(dst).constData()) != 0)
        fail(tr("can not write %1. %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno))));
    out.setAutoRemove(false);
}

void BackupManifest::encryptFileThrow(const QString& src, const QString& dst, const QByteArray& key) {
    if (key.isEmpty()) {
        QFile in(src);
        if (!in.copy(dst)) fail(tr("can not write %1. %2").arg(dst, in.errorString()));
        return;
    }
    if (key.size() != 32) fail(QStringLiteral("BackupManifest::encryptFileThrow, invalid key size."));
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(tr("can not open %1. %2").arg(src, in.errorString()));
    // Written beside the destination, flushed to the disk and renamed over it when complete: a
    // failure, or a crash of the machine, leaves an existing destination (Manifest.db among
    // them) as it was.
    QSaveFile out(dst);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail(tr("can not create %1. %2").arg(dst, out.errorString()));
    QOpenSSLEVPAES aes;
    if (!aes.init(EVP_aes_256_cbc(), key, wholeFileIv(), true) || aes.updateAll(&in, &out, kChunk) < 0 ||
        aes.finalAll(&out, kChunk) < 0) {
        out.cancelWriting();
        fail(QStringLiteral("BackupManifest::encryptFileThrow: encrypt failed. %1").arg(aes.errorString));
    }
    if (!out.commit()) fail(tr("can not write %1. %2").arg(dst, out.errorString()));
}

void BackupManifest::encryptWholeBlocksThrow(const QString& src, const QString& dst, const QByteArray& key) {
    if (key.size() != 32) fail(QStringLiteral("BackupManifest::encryptWholeBlocksThrow, invalid key size."));
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(tr("can not open %1. %2").arg(src, in.errorString()));
    if (in.size() % 16 != 0)
        fail(QStringLiteral("BackupManifest::encryptWholeBlocksThrow: %1 is not a whole number of blocks.")
                 .arg(src));
    ReplacingFile out(dst);
    QIODevice& device = out.openThrow();
    QOpenSSLEVPAES aes;
    if (!aes.init(EVP_aes_256_cbc(), key, wholeFileIv(), true))
        fail(QStringLiteral("BackupManifest::encryptWholeBlocksThrow: encrypt failed. %1")
                 .arg(aes.errorString));
    if (!aes.setPadding(false) || aes.updateAll(&in, &device, kChunk) < 0 ||
        aes.finalAll(&device, kChunk) < 0)
        fail(QStringLiteral("BackupManifest::encryptWholeBlocksThrow: encrypt failed. %1")
                 .arg(aes.errorString));
    out.commitThrow();
}
