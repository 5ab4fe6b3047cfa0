// Times the two costly steps of an encrypted backup beside the floor that plain library calls
// reach in the same run:
//  (a) unlockWithPasscode on a keybag with the counts of real backups (DPIC 10,000,000 and
//      ITER 10,000), beside the same two derivations made by PKCS5_PBKDF2_HMAC directly;
//  (b) decryptFileThrow on a stored file of 200 MB, beside `openssl enc -d -aes-256-cbc` with
//      the same key and IV on the same file; both read from the page cache, best of three.
//
//   bench_backup_crypto [--megabytes N] [--skip-unlock]
//
// The keybag is written by the fixture generator with a throwaway password; the file key is
// random, lives only in this run and is handed to openssl on its command line.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "itunes/BackupManifest.h"
#include "itunes/Keybag.h"

namespace {

double seconds(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e9;
}

void benchUnlock(const QString& dir) {
    const QString blobPath = QDir(dir).filePath("keybag.bin");
    QProcess gen;
    gen.setProcessChannelMode(QProcess::ForwardedChannels);
    gen.start(
        QStringLiteral(TLX_PYTHON),
        {QStringLiteral(TLX_FIXTURES_DIR "/backup_crypto.py"), "keybag", "--out", blobPath, "--password",
         "bench password", "--iter", "10000", "--dpic", "10000000", "--classes", "1,2,3,4,5,6,7,8,9,10,11"});
    if (!gen.waitForFinished(-1) || gen.exitCode() != 0) throw std::runtime_error("keybag generator failed");
    QFile f(blobPath);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("keybag not written");
    const QByteArray blob = f.readAll();

    _KeybagInfo kb = parseKeybag(blob);
    const QByteArray dpsl = kb.attributes.value("DPSL");
    const QByteArray salt = kb.attributes.value("SALT");
    const QByteArray password("bench password");
    // The floor: the two derivations alone, once before and once after the unlock, so that a
    // drift of the machine's speed during the run shows.
    auto floorRun = [&]() {
        unsigned char first[32];
        unsigned char key[32];
        QElapsedTimer t;
        t.start();
        PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                          reinterpret_cast<const unsigned char*>(dpsl.constData()), dpsl.size(), 10000000,
                          EVP_sha256(), 32, first);
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(first), 32,
                          reinterpret_cast<const unsigned char*>(salt.constData()), salt.size(), 10000,
                          EVP_sha1(), 32, key);
        const double s = seconds(t);
        OPENSSL_cleanse(first, sizeof first);
        OPENSSL_cleanse(key, sizeof key);
        return s;
    };
    const double floorBefore = floorRun();
    QElapsedTimer t;
    t.start();
    const bool ok = unlockWithPasscode(password, kb);
    const double unlock = seconds(t);
    if (!ok) throw std::runtime_error("the keybag did not unlock");
    const double floorAfter = floorRun();
    const double floor = (floorBefore + floorAfter) / 2;
    std::printf("(a) unlockWithPasscode, DPIC 10,000,000 / ITER 10,000 (11 class keys): %.3f s\n", unlock);
    std::printf(
        "    PKCS5_PBKDF2_HMAC SHA-256 x 10,000,000 then SHA-1 x 10,000 (floor): %.3f s before, "
        "%.3f s after\n",
        floorBefore, floorAfter);
    std::printf("    ratio %.3fx of the mean floor (goal: within 1.1x)\n", unlock / floor);
}

void benchDecrypt(const QString& dir, int megabytes) {
    QByteArray key(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), key.size());
    const QString plain = QDir(dir).filePath("plain.bin");
    const QString stored = QDir(dir).filePath("stored.bin");
    {
        QFile out(plain);
        if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the plain file");
        QByteArray chunk(1 << 20, '\0');
        for (int i = 0; i < megabytes; ++i) {
            RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), 4096);
            for (int j = 4096; j < chunk.size(); ++j) chunk[j] = char(chunk[j - 4096] + j);
            out.write(chunk);
        }
    }
    BackupManifest::encryptFileThrow(plain, stored, key);
    QFile::remove(plain);
    const qint64 size = QFileInfo(stored).size();
    {
        // Into the page cache.
        QFile in(stored);
        in.open(QIODevice::ReadOnly);
        while (!in.read(1 << 20).isEmpty()) {
        }
    }
    BackupManifest bm(dir);
    const QString ours = QDir(dir).filePath("ours.bin");
    const QString theirs = QDir(dir).filePath("theirs.bin");
    double best = 1e9;
    double bestOpenssl = 1e9;
    for (int round = 0; round < 3; ++round) {
        QFile::remove(ours);
        QElapsedTimer t;
        t.start();
        bm.decryptFileThrow(key, stored, ours, nullptr, nullptr);
        best = qMin(best, seconds(t));

        QFile::remove(theirs);
        QProcess openssl;
        t.restart();
        openssl.start("openssl", {"enc", "-d", "-aes-256-cbc", "-K", QString::fromLatin1(key.toHex()), "-iv",
                                  QString(32, '0'), "-in", stored, "-out", theirs});
        if (!openssl.waitForFinished(-1) || openssl.exitCode() != 0)
            throw std::runtime_error("openssl enc failed");
        bestOpenssl = qMin(bestOpenssl, seconds(t));
    }
    if (QFileInfo(ours).size() != QFileInfo(theirs).size())
        throw std::runtime_error("outputs differ in size");
    const double mb = double(size) / (1 << 20);
    std::printf("(b) decryptFileThrow, %.0f MB stored file: %.3f s, %.0f MB/s\n", mb, best, mb / best);
    std::printf("    openssl enc -d -aes-256-cbc, same file, key and IV: %.3f s, %.0f MB/s\n", bestOpenssl,
                mb / bestOpenssl);
    std::printf("    %.0f%% of openssl's throughput (goal: at least 80%%)\n", 100.0 * bestOpenssl / best);
    key.fill('\0');
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int megabytes = 200;
    bool unlock = true;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--megabytes" && i + 1 < args.size())
            megabytes = args[++i].toInt();
        else if (args[i] == "--skip-unlock")
            unlock = false;
    }
    QTemporaryDir dir;
    try {
        if (unlock) benchUnlock(dir.path());
        benchDecrypt(dir.path(), megabytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_backup_crypto: %s\n", e.what());
        return 1;
    }
    return 0;
}
