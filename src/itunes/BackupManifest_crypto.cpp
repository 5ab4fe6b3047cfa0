// Whole-file AES-256-CBC of stored files and of an encrypted Manifest.db.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "common/DiskFull.h"
#include "common/FileUtils.h"
#include "common/ThrowText.h"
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
    if (key.size() != 32) g_throwText(QStringLiteral("BackupManifest::decryptFileThrow, invalid key size."));
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        g_throwText(tr("can not open %1. %2").arg(src, in.errorString()));
    decryptOpenedThrow(key, in, dst, WholeFile::StoredFile);
}

void BackupManifest::decryptManifestDbThrow(const QByteArray& key, const QString& src, const QString& dst) {
    if (key.size() != 32) g_throwText(QStringLiteral("BackupManifest::decryptFileThrow, invalid key size."));
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        g_throwText(tr("can not open %1. %2").arg(src, in.errorString()));
    decryptOpenedThrow(key, in, dst, WholeFile::Database);
}

void BackupManifest::decryptManifestDbThrow(const QByteArray& key, QIODevice& in, const QString& dst) {
    if (key.size() != 32) g_throwText(QStringLiteral("BackupManifest::decryptFileThrow, invalid key size."));
    decryptOpenedThrow(key, in, dst, WholeFile::Database);
}

namespace {

// The page size an SQLite database header gives (512 to 65536), or 0 when head is no such header.
int sqlitePageSize(const QByteArray& head) {
    if (head.size() < 100 || !head.startsWith(QByteArrayLiteral("SQLite format 3\0"))) return 0;
    const int size = (uchar(head.at(16)) << 8) | uchar(head.at(17));
    if (size == 1) return 65536;
    if (size < 512 || size > 32768 || (size & (size - 1)) != 0) return 0;
    return size;
}

// The length of a valid PKCS#7 padding at the end of a file of whole blocks, or 0 when its
// last block does not end in one.
int validPadding(QFileDevice& file) {
    const qint64 size = file.size();
    if (size < 16 || size % 16 != 0 || !file.seek(size - 16)) return 0;
    const QByteArray last = file.read(16);
    if (last.size() != 16) return 0;
    const int n = uchar(last.at(15));
    if (n < 1 || n > 16) return 0;
    for (int i = 16 - n; i < 16; ++i)
        if (uchar(last.at(i)) != n) return 0;
    return n;
}

}  // namespace

void BackupManifest::decryptOpenedThrow(const QByteArray& key, QIODevice& in, const QString& dst,
                                        WholeFile form) {
    QFileInfo(dst).absoluteDir().mkpath(QStringLiteral("."));
    // The plain file is written beside the destination and renamed over it only when complete,
    // so that a failure never leaves a cut file under the destination's name. It is a working
    // copy that can be made again from the backup, so it is not flushed to the disk first.
    UnbufferedTemporaryFile out(dst + QStringLiteral(".XXXXXX"));
    if (!out.openUnbuffered()) g_throwText(tr("can not create %1. %2").arg(dst, out.errorString()));
    decryptIntoThrow(key, in, out, dst, form);
    out.close();
    if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(dst).constData()) != 0)
        g_throwText(tr("can not write %1. %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno))));
    out.setAutoRemove(false);
}

void BackupManifest::decryptIntoThrow(const QByteArray& key, QIODevice& in, QFileDevice& out,
                                      const QString& dst, WholeFile form) {
    // Deciphered as whole blocks: what ends the plain text is decided below, from the form.
    QOpenSSLEVPAES aes;
    if (!aes.init(EVP_aes_256_cbc(), key, wholeFileIv(), false) || !aes.setPadding(false) ||
        aes.updateAll(&in, &out, kChunk) < 0 || aes.finalAll(&out, kChunk) < 0)
        g_throwText(QStringLiteral("BackupManifest::decryptFile: decrypt failed. %1").arg(aes.errorString));
    // A stored file ends in PKCS#7 padding, removed only when it is valid: a file whose last
    // block holds none is kept whole rather than cut. Manifest.db is stored as its pages and a
    // padding block, but some writers leave the block out: a valid padding block is dropped
    // only when the rest is a whole database, and whole pages are taken as they are.
    const int pad = validPadding(out);
    if (pad > 0) {
        const qint64 rest = out.size() - pad;
        bool drop = form == WholeFile::StoredFile;
        if (form == WholeFile::Database && out.seek(0)) {
            const int page = sqlitePageSize(out.read(100));
            drop = page > 0 && rest > 0 && rest % page == 0;
        }
        if (drop && !out.resize(rest)) g_throwText(tr("can not write %1. %2").arg(dst, out.errorString()));
    }
}

void BackupManifest::encryptFileThrow(const QString& src, const QString& dst, const QByteArray& key) {
    if (!key.isEmpty() && key.size() != 32)
        g_throwText(QStringLiteral("BackupManifest::encryptFileThrow, invalid key size."));
    QFile in(src);
    if (key.isEmpty()) {
        // A plain copy, made only onto a free name, under a temporary name that a later write
        // into the backup recognises.
        if (QFileInfo::exists(dst) || QFileInfo(dst).isSymLink())
            g_throwText(tr("can not write %1. %2").arg(dst, tr("Destination file exists")));
        if (!in.open(QIODevice::ReadOnly)) g_throwText(tr("can not write %1. %2").arg(dst, in.errorString()));
        ReplacingFile(dst).copyFromThrow(in);
        return;
    }
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        g_throwText(tr("can not open %1. %2").arg(src, in.errorString()));
    // PKCS#7 padded, as real backups hold stored files and Manifest.db alike (a file of whole
    // blocks gets one full padding block). Written beside the destination, flushed to the disk
    // and renamed over it when complete: a failure, or a crash of the machine, leaves an
    // existing destination (Manifest.db among them) as it was, and never writes through a link.
    ReplacingFile out(dst);
    QIODevice& device = out.openThrow();
    QOpenSSLEVPAES aes;
    if (!aes.init(EVP_aes_256_cbc(), key, wholeFileIv(), true) || aes.updateAll(&in, &device, kChunk) < 0 ||
        aes.finalAll(&device, kChunk) < 0)
        g_throwText(
            QStringLiteral("BackupManifest::encryptFileThrow: encrypt failed. %1").arg(aes.errorString));
    out.commitThrow();
}

namespace {

// Frees an OpenSSL digest context.
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

BackupManifest::Written BackupManifest::writeStoredFileThrow(const QString& src, const QString& dst,
                                                             const QByteArray& key) {
    const UniqueFd in(::open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC));
    if (!in.ok())
        g_throwText(tr("can not open %1. %2").arg(src, QString::fromLocal8Bit(std::strerror(errno))));
    UniqueFd out(::open(QFile::encodeName(dst).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!out.ok())
        g_throwText(tr("can not write %1. %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno))));
    const Written written = writeStoredFileThrow(in.get(), out.get(), dst, key);
    if (!out.close()) g_throwText(tr("can not write %1. %2").arg(dst, g_ioErrorText(errno)));
    return written;
}

BackupManifest::Written BackupManifest::writeStoredFileThrow(int in, int out, const QString& dst,
                                                             const QByteArray& key) {
    if (!key.isEmpty() && key.size() != 32)
        g_throwText(QStringLiteral("BackupManifest::encryptFileThrow, invalid key size."));
    // Every byte written is hashed on its way (OpenSSL's SHA-256, which uses the processor's own
    // instructions where it has them).
    const std::unique_ptr<EVP_MD_CTX, DigestFree> hash(EVP_MD_CTX_new());
    if (!hash || !EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr))
        g_throwText(QStringLiteral("BackupManifest: SHA-256 is not available."));
    Written written;
    // Writes all n bytes; 0, or the errno of the write that failed.
    auto put = [&](const unsigned char* data, size_t n) -> int {
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(out, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            done += size_t(w);
        }
        EVP_DigestUpdate(hash.get(), data, n);
        written.size += qint64(n);
        return 0;
    };
    // Reads up to n bytes; their number, or -1 with errno.
    auto get = [&](unsigned char* data, size_t n) -> ssize_t {
        for (;;) {
            const ssize_t r = ::read(in, data, n);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    };
    // The buffers stay with the thread from file to file: a fresh quarter megabyte for each small
    // file cost the allocator more than the copy itself.
    const size_t chunk = 1 << 18;
    thread_local std::unique_ptr<unsigned char[]> buffers;
    if (!buffers) buffers.reset(new unsigned char[2 * chunk + 32]);
    unsigned char* const buffer = buffers.get();
    if (key.isEmpty()) {
        for (;;) {
            const ssize_t n = get(buffer, chunk);
            if (n < 0) g_throwText(tr("can not write %1. %2").arg(dst, g_ioErrorText(errno)));
            if (n == 0) break;
            const int error = put(buffer, size_t(n));
            if (error != 0) g_throwText(tr("can not write %1. %2").arg(dst, g_ioErrorText(error)));
        }
    } else {
        // PKCS#7 padded, as real backups hold stored files.
        unsigned char* const cipherText = buffer + chunk;
        QOpenSSLEVPAES aes;
        auto fail = [&](const QString& why) {
            g_throwText(QStringLiteral("BackupManifest::encryptFileThrow: encrypt failed. %1").arg(why));
        };
        if (!aes.init(EVP_aes_256_cbc(), key, wholeFileIv(), true)) fail(aes.errorString);
        for (;;) {
            const ssize_t n = get(buffer, chunk);
            if (n < 0) fail(QStringLiteral("QOpenSSLEVPAES::updateAll, read file error."));
            if (n == 0) break;
            int length = 0;
            if (!aes.update(buffer, int(n), cipherText, &length)) fail(aes.errorString);
            const int error = put(cipherText, size_t(length));
            if (error != 0) g_throwText(tr("can not write %1. %2").arg(dst, g_ioErrorText(error)));
        }
        int length = 0;
        if (!aes.final(cipherText, &length)) fail(aes.errorString);
        const int error = put(cipherText, size_t(length));
        if (error != 0) g_throwText(tr("can not write %1. %2").arg(dst, g_ioErrorText(error)));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(hash.get(), digest, &length))
        g_throwText(QStringLiteral("BackupManifest: SHA-256 failed."));
    written.sha256 = QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    return written;
}
