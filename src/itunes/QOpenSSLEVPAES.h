#pragma once
// Streams data from one device to another through an OpenSSL EVP cipher and keeps
// the text of its last failure. One object serves one stream.
#include <QByteArray>
#include <QString>

class QIODevice;
struct evp_cipher_st;
struct evp_cipher_ctx_st;

class QOpenSSLEVPAES {
public:
    QOpenSSLEVPAES();
    ~QOpenSSLEVPAES();
    QOpenSSLEVPAES(const QOpenSSLEVPAES&) = delete;
    QOpenSSLEVPAES& operator=(const QOpenSSLEVPAES&) = delete;

    // Sets the cipher, key, IV and direction (true encrypts). An empty key or IV is
    // passed to OpenSSL as absent.
    bool init(const evp_cipher_st* cipher, const QByteArray& key, const QByteArray& iv, bool encrypt);
    // Turns the standard PKCS#7 block padding on (the default after init) or off; with it
    // off, the input must be whole blocks and finalAll writes nothing. False on failure.
    bool setPadding(bool on);
    // Runs the cipher over everything `in` yields, `chunk` bytes at a time, and writes
    // the result to `out`. The number of bytes written, or -1 on failure.
    qint64 updateAll(QIODevice* in, QIODevice* out, int chunk);
    // Finishes the cipher (last block, padding) and writes what it yields to `out`.
    // The number of bytes written (0 or more), or -1 on failure.
    int finalAll(QIODevice* out, int bufSize);
    // The same on buffers: runs the cipher over the n bytes of in into out, which has room for
    // n + 16 bytes, and puts the number of bytes it yields in *outLen; false on failure.
    bool update(const unsigned char* in, int n, unsigned char* out, int* outLen);
    // Finishes the cipher into out, which has room for 32 bytes; false on failure.
    bool final(unsigned char* out, int* outLen);

    // RFC 3394 AES key wrap (`wrap` true) or unwrap of `data` under a 16-, 24- or
    // 32-byte key; empty on any failure, an unwrap whose integrity check fails included.
    static QByteArray aeswrap(const QByteArray& key, const QByteArray& data, bool wrap);

    // The message of the last failure; empty while none failed.
    QString errorString;

private:
    evp_cipher_ctx_st* m_ctx = nullptr;
};
