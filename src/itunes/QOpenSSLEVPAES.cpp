/*
 * Drives one OpenSSL EVP cipher context that the object owns for its whole life. init chooses the
 * cipher, key, IV and direction, and setPadding may follow. Then updateAll or update feed data,
 * and finalAll or final flush the last block. A failure leaves a message in errorString and
 * returns false or -1. aeswrap stands apart and uses its own short-lived context for AES key wrap
 * and unwrap.
 */
#include "itunes/QOpenSSLEVPAES.h"

#include <QDebug>
#include <QIODevice>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "common/FileUtils.h"

// EVP_CIPHER_CTX_new can return null; init, setPadding, update and final then fail instead of
// using it.
QOpenSSLEVPAES::QOpenSSLEVPAES() : m_ctx(EVP_CIPHER_CTX_new()) {}

QOpenSSLEVPAES::~QOpenSSLEVPAES() {
    if (m_ctx) EVP_CIPHER_CTX_free(m_ctx);
}

bool QOpenSSLEVPAES::init(const evp_cipher_st* cipher, const QByteArray& key, const QByteArray& iv,
                          bool encrypt) {
    // A null key or IV makes OpenSSL leave that part unset, so a later init call can supply it
    // once the cipher is chosen.
    const auto* k = key.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(key.constData());
    const auto* v = iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
    if (!m_ctx || !EVP_CipherInit_ex(m_ctx, cipher, nullptr, k, v, encrypt ? 1 : 0)) {
        errorString = QStringLiteral("QOpenSSLEVPAES::init, EVP_CipherInit_ex return false.");
        return false;
    }
    return true;
}

bool QOpenSSLEVPAES::setPadding(bool on) {
    if (!m_ctx || !EVP_CIPHER_CTX_set_padding(m_ctx, on ? 1 : 0)) {
        errorString = QStringLiteral("QOpenSSLEVPAES::setPadding, EVP_CIPHER_CTX_set_padding return false.");
        return false;
    }
    return true;
}

qint64 QOpenSSLEVPAES::updateAll(QIODevice* in, QIODevice* out, int chunk) {
    if (chunk <= 0) chunk = 8192;
    std::vector<unsigned char> inBuf(static_cast<size_t>(chunk));
    // EVP_CipherUpdate can yield up to a block more than its input, releasing bytes held from an
    // earlier call; 16 extra bytes cover one AES block.
    std::vector<unsigned char> outBuf(size_t(chunk) + 16);
    qint64 total = 0;
    for (;;) {
        const qint64 rd = in->read(reinterpret_cast<char*>(inBuf.data()), chunk);
        // The total counts bytes written, which can fall short of the bytes read because the
        // cipher holds back a partial or final block for finalAll.
        if (rd == 0) return total;
        if (rd < 0) {
            errorString = QStringLiteral("QOpenSSLEVPAES::updateAll, read file error.");
            return -1;
        }
        int wd = 0;
        if (!EVP_CipherUpdate(m_ctx, outBuf.data(), &wd, inBuf.data(), int(rd))) {
            errorString = QStringLiteral("QOpenSSLEVPAES::updateAll, EVP_CipherUpdate return false.");
            return -1;
        }
        if (wd > 0) {
            const QString failure = g_writeAll(out, reinterpret_cast<const char*>(outBuf.data()), wd);
            if (!failure.isEmpty()) {
                errorString = QStringLiteral("QOpenSSLEVPAES::updateAll, write file error, %1").arg(failure);
                return -1;
            }
            total += wd;
        }
    }
}

int QOpenSSLEVPAES::finalAll(QIODevice* out, int bufSize) {
    // The final output is at most one block, so at least 32 bytes are allocated whatever bufSize
    // asks.
    std::vector<unsigned char> buf(size_t(qMax(bufSize, 32)));
    int wd = 0;
    if (!EVP_CipherFinal_ex(m_ctx, buf.data(), &wd)) {
        errorString = QStringLiteral("QOpenSSLEVPAES::finalAll, EVP_CipherFinal return false.");
        return -1;
    }
    if (wd < 0) {
        qDebug("QOpenSSLEVPAES::finalAll, wd=%d", wd);
        return 0;
    }
    if (wd == 0) return 0;
    const QString failure = g_writeAll(out, reinterpret_cast<const char*>(buf.data()), wd);
    if (!failure.isEmpty()) {
        errorString = QStringLiteral("QOpenSSLEVPAES::finalAll, write file error, %1").arg(failure);
        return -1;
    }
    return wd;
}

bool QOpenSSLEVPAES::update(const unsigned char* in, int n, unsigned char* out, int* outLen) {
    if (!m_ctx || !EVP_CipherUpdate(m_ctx, out, outLen, in, n)) {
        errorString = QStringLiteral("QOpenSSLEVPAES::updateAll, EVP_CipherUpdate return false.");
        return false;
    }
    return true;
}

bool QOpenSSLEVPAES::final(unsigned char* out, int* outLen) {
    if (!m_ctx || !EVP_CipherFinal_ex(m_ctx, out, outLen) || *outLen < 0) {
        errorString = QStringLiteral("QOpenSSLEVPAES::finalAll, EVP_CipherFinal return false.");
        return false;
    }
    return true;
}

QByteArray QOpenSSLEVPAES::aeswrap(const QByteArray& key, const QByteArray& data, bool wrap) {
    const EVP_CIPHER* cipher = nullptr;
    // The key length picks the variant, so a 32-byte key gives 256 bits and AES-256 wrap; any
    // length other than 16, 24 or 32 bytes yields an empty result.
    switch (key.size() * 8) {
        case 256:
            cipher = EVP_aes_256_wrap();
            break;
        case 192:
            cipher = EVP_aes_192_wrap();
            break;
        case 128:
            cipher = EVP_aes_128_wrap();
            break;
        default:
            return QByteArray();
    }
    if (data.isEmpty()) return QByteArray();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return QByteArray();
    QByteArray result;
    // Unwrapped key material stays in this buffer; it is wiped before it is released.
    std::vector<unsigned char> out(size_t(data.size()) * 2 + 16);
    int len1 = 0;
    int len2 = 0;
    EVP_CIPHER_CTX_reset(ctx);
    // OpenSSL refuses the wrap ciphers in an EVP context unless this flag is set.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    // Output is kept only if init, update and final all succeed with non-negative lengths; final
    // writes after the bytes that update produced.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                          nullptr, wrap ? 1 : 0) &&
        EVP_CipherUpdate(ctx, out.data(), &len1, in, data.size()) && len1 >= 0 &&
        EVP_CipherFinal_ex(ctx, out.data() + len1, &len2) && len2 >= 0) {
        result = QByteArray(reinterpret_cast<const char*>(out.data()), len1 + len2);
    }
    OPENSSL_cleanse(out.data(), out.size());
    EVP_CIPHER_CTX_free(ctx);
    return result;
}
