// AES stream cipher, key wrap and the keybag of an encrypted backup: published vectors,
// keybags from the independent generator, and blobs of any bytes.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <openssl/evp.h>

#include "itunes/Keybag.h"
#include "itunes/QOpenSSLEVPAES.h"
#include "testutil.h"

namespace {

// Turns the vectors' hex text into raw bytes; QByteArray::fromHex reads upper- and lower-case
// digits alike, so the key-wrap rows and the lower-case CBC rows both work.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// Four bytes, most significant first, the way keybag integers are stored; for example 7 gives 00
// 00 00 07 and -1 gives FF FF FF FF.
QByteArray be32(qint32 n) {
    QByteArray b(4, '\0');
    qToBigEndian(n, b.data());
    return b;
}

// One keybag record: a four-byte tag, the value's length as be32, then the value. For example,
// rec("ITER", be32(2)) is 12 bytes. Only the first four bytes of tag are taken, so every tag
// passed here must have at least four characters.
QByteArray rec(const char* tag, const QByteArray& value) {
    return QByteArray(tag, 4) + be32(value.size()) + value;
}

// Runs a whole buffer through the cipher in chunks of `chunk` bytes.
QByteArray runCipher(const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv, bool encrypt,
                     const QByteArray& input, int chunk, int* finalResult = nullptr,
                     QString* error = nullptr) {
    // Copied so the QBuffer can read from a non-const array and the caller's input stays as it
    // was.
    QByteArray in = input;
    QBuffer src(&in);
    QByteArray out;
    QBuffer dst(&out);
    src.open(QIODevice::ReadOnly);
    dst.open(QIODevice::WriteOnly);
    QOpenSSLEVPAES aes;
    // A failed init returns this text in place of cipher output, so it cannot match any expected
    // bytes and the caller's comparison fails.
    if (!aes.init(cipher, key, iv, encrypt)) return "init failed";
    const qint64 updated = aes.updateAll(&src, &dst, chunk);
    // finalAll is not called after a failed update; the final result is then reported as -1, so
    // callers see a single failure value.
    const int finished = updated < 0 ? -1 : aes.finalAll(&dst, chunk);
    if (finalResult) *finalResult = finished;
    if (error) *error = aes.errorString;
    // updateAll and finalAll each report the bytes they wrote, and their sum must equal what
    // reached the buffer. For example, 64 padded plain bytes must total 80. A wrong sum returns
    // the marker text so the comparison fails.
    if (updated >= 0 && finished >= 0 && updated + finished != out.size()) return "miscounted";
    return out;
}

// The plain text shared by all three CBC rows: 64 bytes, four whole 16-byte blocks.
const char* const kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

}  // namespace

// Data-driven Qt test: each slot ending in _data fills a table, and the slot of the same name
// without the suffix runs once per row with QFETCH.
class TestKeybag : public QObject {
    Q_OBJECT
private slots:
    void init();
    void keyWrapVectors_data();
    void keyWrapVectors();
    void keyWrapRefuses_data();
    void keyWrapRefuses();
    void cbcVectors_data();
    void cbcVectors();
    void cipherStreamFailures();
    void passwordKeyVectors_data();
    void passwordKeyVectors();
    void generatedKeybags_data();
    void generatedKeybags();
    void unprotectedKeybags_data();
    void unprotectedKeybags();
    void groupsAndAttributes();
    void malformedBlobs_data();
    void malformedBlobs();
    void unwrapRefuses();
    void realCountKeybag();
    void damagedCounts_data();
    void damagedCounts();

private:
    // Writes a keybag with the generator; its description goes to `desc`.
    bool generate(const QStringList& args, QByteArray& blob, QJsonObject& desc);
    // Replaced by init() before each test run, so each generated keybag and its JSON description
    // go to a fresh directory, and the previous one is removed when it is replaced.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestKeybag::init() {
    m_dir.reset(new QTemporaryDir);
}

// Runs the backup_crypto.py fixture with its keybag command, the two output paths and the caller's
// extra arguments. Fixed file names do not clash because m_dir is fresh for each run.
bool TestKeybag::generate(const QStringList& args, QByteArray& blob, QJsonObject& desc) {
    const QString out = m_dir->filePath("keybag.bin");
    const QString json = m_dir->filePath("keybag.json");
    QString error;
    if (!testutil::runFixture("backup_crypto.py",
                              QStringList{"keybag", "--out", out, "--describe", json} + args, &error)) {
        qWarning() << error;
        return false;
    }
    blob = testutil::readFile(out);
    desc = QJsonDocument::fromJson(testutil::readFile(json)).object();
    // An empty blob, or a description that is not a JSON object, counts as failure, so a fixture
    // that wrote nothing cannot pass as an empty keybag.
    return !blob.isEmpty() && !desc.isEmpty();
}

// One 32-byte KEK, cut to 16 or 24 bytes for the smaller KEK sizes. Each wrapped result is 8 bytes
// longer than its data: 16 bytes give 24, 24 give 32, and 32 give 40.
void TestKeybag::keyWrapVectors_data() {
    QTest::addColumn<QByteArray>("kek");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("wrapped");
    const QByteArray kek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const QByteArray d128 = hex("00112233445566778899AABBCCDDEEFF");
    const QByteArray d192 = hex("00112233445566778899AABBCCDDEEFF0001020304050607");
    const QByteArray d256 = hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    QTest::newRow("4.1 128-bit data, 128-bit KEK")
        << kek.left(16) << d128 << hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");
    QTest::newRow("4.2 128-bit data, 192-bit KEK")
        << kek.left(24) << d128 << hex("96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D");
    QTest::newRow("4.3 128-bit data, 256-bit KEK")
        << kek << d128 << hex("64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7");
    QTest::newRow("4.4 192-bit data, 192-bit KEK")
        << kek.left(24) << d192 << hex("031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2");
    QTest::newRow("4.5 192-bit data, 256-bit KEK")
        << kek << d192 << hex("A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1");
    QTest::newRow("4.6 256-bit data, 256-bit KEK")
        << kek << d256
        << hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
}

void TestKeybag::keyWrapVectors() {
    QFETCH(QByteArray, kek);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, wrapped);
    // Each row is checked in both directions. Comparing hex makes a failure print readable bytes.
    QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, data, true).toHex(), wrapped.toHex());
    QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, wrapped, false).toHex(), data.toHex());
}

void TestKeybag::keyWrapRefuses_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("wrap");
    const QByteArray kek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const QByteArray wrapped =
        hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    // Flipping the lowest bit of the last byte keeps the KEK's valid length but changes the key,
    // so only the integrity check can reject the unwrap.
    QByteArray otherKek = kek;
    otherKek[31] = char(otherKek[31] ^ 1);
    QByteArray damaged = wrapped;
    // One flipped bit in the middle of the 40-byte wrapped value must also fail the integrity
    // check.
    damaged[20] = char(damaged[20] ^ 0x80);
    QTest::newRow("unwrap under a wrong key") << otherKek << wrapped << false;
    QTest::newRow("unwrap of a damaged input") << kek << damaged << false;
    // A valid 24-byte KEK length, but it is not the key the value was wrapped under.
    QTest::newRow("unwrap under the right key but of a 192-bit KEK") << kek.left(24) << wrapped << false;
    // Lengths around the valid 16, 24 and 32 bytes. kek.repeated(3) has 96 bytes, so left(n) gives
    // all n bytes up to 64. Every length is tried both for wrap and for unwrap.
    for (int n : {0, 8, 15, 17, 20, 31, 33, 40, 64}) {
        QTest::newRow(qPrintable(QString("unwrap, key of %1 bytes").arg(n)))
            << kek.repeated(3).left(n) << wrapped << false;
        QTest::newRow(qPrintable(QString("wrap, key of %1 bytes").arg(n)))
            << kek.repeated(3).left(n) << kek << true;
    }
    // Wrapping is expected to refuse no data, a single 8-byte block, and 20 bytes, which is not a
    // multiple of 8.
    QTest::newRow("wrap of no data") << kek << QByteArray() << true;
    QTest::newRow("wrap of 8 bytes") << kek << kek.left(8) << true;
    QTest::newRow("wrap of 20 bytes") << kek << kek.left(20) << true;
    // 39 bytes is not a multiple of 8, and 8 bytes is no more than the check block alone.
    QTest::newRow("unwrap of 39 bytes") << kek << wrapped.left(39) << false;
    QTest::newRow("unwrap of 8 bytes") << kek << wrapped.left(8) << false;
}

void TestKeybag::keyWrapRefuses() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(bool, wrap);
    // Every refusal must be an empty result, never partial output.
    QCOMPARE(QOpenSSLEVPAES::aeswrap(key, data, wrap), QByteArray());
}

// Each CBC key runs with three chunk sizes: 8192 reads the whole 64 bytes at once, 16 reads
// exactly one block each time, and 7 splits blocks across reads, so partial blocks must carry over
// between updates.
void TestKeybag::cbcVectors_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("cipherText");
    QTest::addColumn<int>("chunk");
    const struct {
        const char* name;
        const char* key;
        const char* ct;
    } rows[] = {
        {"F.2.1/F.2.2 CBC-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"F.2.3/F.2.4 CBC-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"F.2.5/F.2.6 CBC-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& r : rows) {
        for (int chunk : {8192, 16, 7}) {
            QTest::newRow(qPrintable(QString("%1, chunks of %2").arg(r.name).arg(chunk)))
                << hex(r.key) << hex(r.ct) << chunk;
        }
    }
}

// The vectors have no padding: the padded stream is the vector followed by one block of
// padding, and deciphering that block gives back exactly the vector's plain text.
void TestKeybag::cbcVectors() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, cipherText);
    QFETCH(int, chunk);
    const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
    // The key length picks the AES variant. The rows use 16, 24 and 32 bytes, and any other length
    // falls through to 256.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    const QByteArray plain = hex(kNistPlain);
    const QByteArray enc = runCipher(cipher, key, iv, true, plain, chunk);
    // 64 bytes is a whole number of blocks, so padding adds a full 16-byte block: 64 + 16 = 80.
    QCOMPARE(enc.size(), 80);
    QCOMPARE(enc.left(64).toHex(), cipherText.toHex());
    // Decryption runs with the same chunk size, so the padding block appended after the vector
    // must be held until the final step strips it.
    const QByteArray dec = runCipher(cipher, key, iv, false, cipherText + enc.mid(64), chunk);
    QCOMPARE(dec.toHex(), plain.toHex());
}

void TestKeybag::cipherStreamFailures() {
    const QByteArray key(32, '\x11');
    const QByteArray iv(16, '\0');
    // Nothing in: the result 0 from the stream, one full padding block from the end.
    {
        QByteArray in, out;
        QBuffer src(&in), dst(&out);
        src.open(QIODevice::ReadOnly);
        dst.open(QIODevice::WriteOnly);
        QOpenSSLEVPAES aes;
        QVERIFY(aes.init(EVP_aes_256_cbc(), key, iv, true));
        QCOMPARE(aes.updateAll(&src, &dst, 8192), qint64(0));
        // Even an empty stream under padding gives one full padding block: 0 + 16.
        QCOMPARE(aes.finalAll(&dst, 8192), 16);
        QCOMPARE(out.size(), 16);
        QVERIFY(aes.errorString.isEmpty());
    }
    // Deciphering with another key: the padding does not check out.
    {
        // 100 bytes pad up to 112, seven blocks.
        const QByteArray enc = runCipher(EVP_aes_256_cbc(), key, iv, true, QByteArray(100, 'x'), 8192);
        int finished = 0;
        QString error;
        // A key that differs in every byte. The test expects the bad padding to show only at the
        // final step, which returns -1 and sets errorString.
        runCipher(EVP_aes_256_cbc(), QByteArray(32, '\x12'), iv, false, enc, 8192, &finished, &error);
        QCOMPARE(finished, -1);
        QCOMPARE(error, QStringLiteral("QOpenSSLEVPAES::finalAll, EVP_CipherFinal return false."));
    }
    // A source that cannot be read, and an output that takes nothing.
    {
        QByteArray in(100, 'x'), out;
        QBuffer src(&in), dst(&out);  // src left closed: reading fails
        dst.open(QIODevice::WriteOnly);
        QOpenSSLEVPAES aes;
        QVERIFY(aes.init(EVP_aes_256_cbc(), key, iv, true));
        // A read failure makes updateAll return -1 and record the reason in errorString.
        QCOMPARE(aes.updateAll(&src, &dst, 8192), qint64(-1));
        QCOMPARE(aes.errorString, QStringLiteral("QOpenSSLEVPAES::updateAll, read file error."));
    }
    {
        QByteArray in(100, 'x'), out;
        QBuffer src(&in), dst(&out);
        src.open(QIODevice::ReadOnly);
        dst.open(QIODevice::ReadOnly);  // writing fails
        QOpenSSLEVPAES aes;
        QVERIFY(aes.init(EVP_aes_256_cbc(), key, iv, true));
        QCOMPARE(aes.updateAll(&src, &dst, 8192), qint64(-1));
        QVERIFY2(aes.errorString.startsWith("QOpenSSLEVPAES::updateAll, write file error, "),
                 qPrintable(aes.errorString));
        // After the failed update, finalAll still tries to write its padding block. It fails the
        // same way and reports under its own prefix.
        QCOMPARE(aes.finalAll(&dst, 8192), -1);
        QVERIFY2(aes.errorString.startsWith("QOpenSSLEVPAES::finalAll, write file error, "),
                 qPrintable(aes.errorString));
    }
    {
        QOpenSSLEVPAES bad;
        // A null cipher makes init return false, and errorString gives the reason.
        QVERIFY(!bad.init(nullptr, QByteArray(), QByteArray(), true));
        QCOMPARE(bad.errorString, QStringLiteral("QOpenSSLEVPAES::init, EVP_CipherInit_ex return false."));
    }
}

// The expected outputs are 20 bytes long, except the last two rows, which are 25 and 16 bytes.
void TestKeybag::passwordKeyVectors_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("derived");
    QTest::newRow("RFC 6070 c=1") << QByteArray("password") << QByteArray("salt") << 1
                                  << hex("0c60c80f961f0e71f3a9b524af6012062fe037a6");
    QTest::newRow("RFC 6070 c=2") << QByteArray("password") << QByteArray("salt") << 2
                                  << hex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    QTest::newRow("RFC 6070 c=4096") << QByteArray("password") << QByteArray("salt") << 4096
                                     << hex("4b007901b765489abead49d926f721d065a429c1");
    // 16777216 iterations is the slow row; passwordKeyVectors derives it once only.
    QTest::newRow("RFC 6070 c=16777216") << QByteArray("password") << QByteArray("salt") << 16777216
                                         << hex("eefe3d61cd4da4e4e9945b3d6ba2158c2634e984");
    QTest::newRow("RFC 6070 long password and salt, dkLen 25")
        << QByteArray("passwordPASSWORDpassword") << QByteArray("saltSALTsaltSALTsaltSALTsaltSALTsalt")
        << 4096 << hex("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
    // Explicit sizes keep the embedded zero bytes that the plain C-string constructor would stop
    // at: 9 bytes of password and 5 of salt.
    QTest::newRow("RFC 6070 embedded zero, dkLen 16")
        << QByteArray("pass\0word", 9) << QByteArray("sa\0lt", 5) << 4096
        << hex("56fa6aa75548099dcc37d7f03425e0c3");
}

// An old-style keybag's password key is PBKDF2-HMAC-SHA1 itself; a keybag with only one of
// DPIC and DPSL is treated the same way. The 32-byte key begins with the vector's bytes.
void TestKeybag::passwordKeyVectors() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, derived);
    // The empty entry adds neither DPIC nor DPSL; each other entry adds only the one tag, set to
    // 5. All three must give the same key.
    for (const char* lone : {"", "DPIC", "DPSL"}) {
        _KeybagInfo kb;
        kb.attributes.insert("SALT", salt);
        kb.attributes.insert("ITER", be32(iterations));
        if (*lone) kb.attributes.insert(lone, be32(5));
        const QByteArray key = derivePasswordKey(password, kb);
        QCOMPARE(key.size(), 32);
        // Only as many leading bytes as the row gives are compared: 20, 25 or 16 of the 32.
        QCOMPARE(key.left(derived.size()).toHex(), derived.toHex());
        if (iterations > 4096) break;  // the long row once is enough
    }
}

// Both keybag styles, a UTF-8 password with non-ASCII characters, and an empty password in the old
// style.
void TestKeybag::generatedKeybags_data() {
    QTest::addColumn<QString>("style");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("new style") << "new" << QByteArray("correct horse");
    QTest::newRow("old style") << "old" << QByteArray("correct horse");
    QTest::newRow("new style, non-ASCII password") << "new" << QString::fromUtf8("pässwörd 漢字").toUtf8();
    QTest::newRow("old style, empty password") << "old" << QByteArray();
}

void TestKeybag::generatedKeybags() {
    QFETCH(QString, style);
    QFETCH(QByteArray, password);
    QByteArray blob;
    QJsonObject desc;
    QVERIFY(
        generate({"--password", QString::fromUtf8(password), "--style", style, "--iter", "7", "--dpic", "3"},
                 blob, desc));

    _KeybagInfo kb = parseKeybag(blob);
    QCOMPARE(kb.attributes.value("ITER"), be32(7));
    QCOMPARE(kb.attributes.contains("DPIC"), style == "new");
    QCOMPARE(kb.attributes.value("WRAP"), be32(1));
    QCOMPARE(kb.attributes.value("UUID").size(), 16);
    QVERIFY(kb.attributes.contains("HMCK") && kb.attributes.contains("VERS") &&
            kb.attributes.contains("TYPE"));
    // Without --classes, the keybag is expected to hold classes 1 to 11, in ascending order.
    QCOMPARE(kb.classKeys.keys(), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // A class group carries its own UUID, not the bag's.
    QVERIFY(kb.classKeys.value(3).value("UUID") != kb.attributes.value("UUID"));
    QCOMPARE(kb.classKeys.value(3).getInt32("WRAP"), 3);
    QCOMPARE(kb.classKeys.value(3).value("KTYP"), be32(0));

    // Not unlocked yet: no key unwraps.
    const QByteArray stored3 =
        hex(desc["classes"].toObject()["3"].toObject()["encryptionKey"].toString().toLatin1());
    // Before unlockWithPasscode, no class has a KEY, so unwrapping gives nothing.
    QVERIFY(unwrapKeyForClass(kb, 3, stored3.mid(4)).isEmpty());

    // Wrong passwords go to a separate parse, so their failed attempts cannot leave traces in kb.
    // One adds a character and the other changes a capital.
    _KeybagInfo wrong = parseKeybag(blob);
    QVERIFY(!unlockWithPasscode(password + "x", wrong));
    QVERIFY(!unlockWithPasscode("Correct horse", wrong));

    QVERIFY(unlockWithPasscode(password, kb));
    const QJsonObject classes = desc["classes"].toObject();
    // Every class in the description is checked, not just class 3.
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        const int cls = it.key().toInt();
        const QJsonObject c = it.value().toObject();
        // A successful unlock gives every listed class a 32-byte KEY.
        QCOMPARE(kb.classKeys.value(cls).value("KEY").size(), 32);
        const QByteArray stored = hex(c["encryptionKey"].toString().toLatin1());
        QCOMPARE(qFromLittleEndian<quint32>(stored.constData()), quint32(cls));
        // The unwrapped file key must match the generator's fileKey, compared as hex text.
        QCOMPARE(unwrapKeyForClass(kb, cls, stored.mid(4)).toHex(), c["fileKey"].toString().toLatin1());
        // Under another class key the integrity check fails.
        QVERIFY(unwrapKeyForClass(kb, cls == 1 ? 2 : 1, stored.mid(4)).isEmpty());
    }
}

// Two rows: no class groups at all, and three classes that are all unprotected.
void TestKeybag::unprotectedKeybags_data() {
    QTest::addColumn<QString>("classes");
    QTest::addColumn<QString>("unprotected");
    QTest::newRow("no class keys") << ""
                                   << "";
    QTest::newRow("class keys without the password bit") << "1,2,3"
                                                         << "1,2,3";
}

void TestKeybag::unprotectedKeybags() {
    QFETCH(QString, classes);
    QFETCH(QString, unprotected);
    QByteArray blob;
    QJsonObject desc;
    QVERIFY(
        generate({"--password", "secret", "--classes", classes, "--unprotected", unprotected}, blob, desc));
    // Any password unlocks, even an empty one, since no class needs a derived key. Each attempt
    // parses the blob afresh.
    for (const QByteArray& attempt : {QByteArray("secret"), QByteArray("anything"), QByteArray()}) {
        _KeybagInfo kb = parseKeybag(blob);
        QCOMPARE(kb.classKeys.size(), classes.isEmpty() ? 0 : 3);
        QVERIFY(unlockWithPasscode(attempt, kb));
        // Unlocking leaves classes it did not unwrap without a KEY.
        for (const _KeybagPros& c : kb.classKeys) QVERIFY(!c.contains("KEY"));
    }
}

void TestKeybag::groupsAndAttributes() {
    // Empty input gives an empty keybag with no attributes and no classes.
    QVERIFY(parseKeybag(QByteArray()).attributes.isEmpty());
    QVERIFY(parseKeybag(QByteArray()).classKeys.isEmpty());

    // The first UUID is the bag's own; every later UUID starts a class group. A class group's WRAP
    // can come before its CLAS and still belongs to that group.
    const QByteArray blob = rec("VERS", be32(3)) + rec("UUID", "bag-uuid") + rec("WRAP", be32(1)) +
                            rec("SALT", "salt") + rec("ITER", be32(2)) + rec("ZZZZ", "other") +
                            // a group whose WRAP and UUID are its own
                            rec("UUID", "class-a") + rec("CLAS", be32(3)) + rec("WRAP", be32(2)) +
                            rec("KTYP", be32(0)) + rec("WPKY", "first") + rec("PBKY", "pub") +
                            // a group that never gets a CLAS is dropped
                            rec("UUID", "no-class") + rec("WPKY", "dropped") +
                            // the same CLAS again replaces the first group
                            rec("UUID", "class-b") + rec("WRAP", be32(3)) + rec("CLAS", be32(3)) +
                            rec("WPKY", "second") + rec("UUID", "class-c") + rec("CLAS", be32(-1)) +
                            rec("VERS", be32(4));
    const _KeybagInfo kb = parseKeybag(blob);
    QCOMPARE(kb.attributes.value("UUID"), QByteArray("bag-uuid"));
    QCOMPARE(kb.attributes.value("WRAP"), be32(1));
    QCOMPARE(kb.attributes.value("ZZZZ"), QByteArray("other"));
    QCOMPARE(kb.attributes.value("VERS"), be32(4));  // a tag stored twice keeps the later value
    // Six attributes: VERS, UUID, WRAP, SALT, ITER and the unknown ZZZZ. The unknown tag is kept,
    // and no record from a class group leaks in.
    QCOMPARE(kb.attributes.size(), 6);
    // -1 is accepted as a class number, and class 3 appears once even though two groups named it.
    QCOMPARE(kb.classKeys.keys(), (QList<int>{-1, 3}));
    const _KeybagPros c3 = kb.classKeys.value(3);
    QCOMPARE(c3.value("UUID"), QByteArray("class-b"));
    QCOMPARE(c3.value("WPKY"), QByteArray("second"));
    QCOMPARE(c3.getInt32("WRAP"), 3);
    // The replacing group is not merged with the first one, so the first group's KTYP and PBKY are
    // gone.
    QVERIFY(!c3.contains("KTYP") && !c3.contains("PBKY"));
    QCOMPARE(kb.classKeys.value(-1).value("UUID"), QByteArray("class-c"));
}

void TestKeybag::malformedBlobs_data() {
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QList<int>>("classes");
    QTest::addColumn<int>("attributes");
    // Four attributes; every row except the last two expects these to survive.
    const QByteArray head =
        rec("UUID", "bag") + rec("WRAP", be32(1)) + rec("SALT", "s") + rec("ITER", be32(1));
    // A class-2 group whose four-byte WRAP makes it protected.
    const QByteArray group =
        rec("UUID", "c") + rec("CLAS", be32(2)) + rec("WRAP", be32(2)) + rec("WPKY", "k");
    // Each damaged tail follows a complete head and group. Parsing stops at the damage and keeps
    // what came before it.
    QTest::newRow("tag cut short") << head + group + "CLA" << QList<int>{2} << 4;
    QTest::newRow("length cut short") << head + group + "CLAS" + QByteArray(2, '\0') << QList<int>{2} << 4;
    QTest::newRow("length beyond the end") << head + group + "WPKY" + be32(100) + "abc" << QList<int>{2} << 4;
    // A length with the top bit set, negative as a qint32, must not be taken as a small or
    // negative size.
    QTest::newRow("length 2^31") << head + group + "WPKY" + hex("80000000") + "abc" << QList<int>{2} << 4;
    // Here the bad length comes before the group, so nothing after it is parsed and no class is
    // found.
    QTest::newRow("length 2^32-1") << head + "SALT" + hex("FFFFFFFF") + group << QList<int>{} << 4;
    // One-byte CLAS and WRAP values: the class is still kept, as class 0.
    QTest::newRow("short integers") << head + rec("UUID", "c") + rec("CLAS", "\x01") + rec("WRAP", "\x02") +
                                           rec("WPKY", QByteArray(40, 'k'))
                                    << QList<int>{0} << 4;
    // A tag with no length after it adds nothing.
    QTest::newRow("only a header") << QByteArray("UUID") << QList<int>{} << 0;
    // 64 zero bytes make eight 8-byte records, each with the zero tag and an empty value. They all
    // land on the same key, so one attribute remains.
    QTest::newRow("zero bytes") << QByteArray(64, '\0') << QList<int>{} << 1;
}

void TestKeybag::malformedBlobs() {
    QFETCH(QByteArray, blob);
    QFETCH(QList<int>, classes);
    QFETCH(int, attributes);
    _KeybagInfo kb = parseKeybag(blob);
    QCOMPARE(kb.classKeys.keys(), classes);
    QCOMPARE(kb.attributes.size(), attributes);
    // A class key whose WRAP is short counts as unprotected; a protected one does not
    // unwrap here, whatever the password. Either way, no crash.
    const bool anyProtected = kb.classKeys.contains(2);
    QCOMPARE(unlockWithPasscode("pw", kb), !anyProtected);
}

void TestKeybag::unwrapRefuses() {
    QByteArray blob;
    QJsonObject desc;
    // Classes 1 and 3 are password-protected; class 4 is unprotected.
    QVERIFY(generate({"--password", "pw", "--classes", "1,3,4", "--unprotected", "4"}, blob, desc));
    _KeybagInfo kb = parseKeybag(blob);
    QVERIFY(unlockWithPasscode("pw", kb));
    const QJsonObject c3 = desc["classes"].toObject()["3"].toObject();
    const QByteArray wrapped = hex(c3["encryptionKey"].toString().toLatin1()).mid(4);
    QCOMPARE(unwrapKeyForClass(kb, 3, wrapped).toHex(), c3["fileKey"].toString().toLatin1());
    // 39 bytes, one short of the 40-byte wrapped key.
    QVERIFY(unwrapKeyForClass(kb, 3, wrapped.left(39)).isEmpty());
    // 41 bytes, one too many.
    QVERIFY(unwrapKeyForClass(kb, 3, wrapped + '\0').isEmpty());
    QVERIFY(unwrapKeyForClass(kb, 2, wrapped).isEmpty());  // no such class
    QVERIFY(unwrapKeyForClass(kb, 4, wrapped).isEmpty());  // a class whose key was not unwrapped
    QVERIFY(unwrapKeyForClass(kb, 1, wrapped).isEmpty());  // another class key
}

// Counts as real backups have them: 10,000,000 rounds of SHA-256, then 10,000 of SHA-1.
void TestKeybag::realCountKeybag() {
    QByteArray blob;
    QJsonObject desc;
    // Real-size counts make this the slowest test here. ITER is 10000 and DPIC is 10000000.
    QVERIFY(generate({"--password", "real counts", "--iter", "10000", "--dpic", "10000000", "--classes", "3"},
                     blob, desc));
    _KeybagInfo kb = parseKeybag(blob);
    // The full count must survive be32 and parsing intact.
    QCOMPARE(kb.attributes.value("DPIC"), be32(10000000));
    QVERIFY(unlockWithPasscode("real counts", kb));
    const QJsonObject c3 = desc["classes"].toObject()["3"].toObject();
    QCOMPARE(unwrapKeyForClass(kb, 3, hex(c3["encryptionKey"].toString().toLatin1()).mid(4)).toHex(),
             c3["fileKey"].toString().toLatin1());
}

// ITER may be at most 1000000 and DPIC at most 1000000000. One above a bound, or a value near the
// qint32 limit, is named in the damage text.
void TestKeybag::damagedCounts_data() {
    QTest::addColumn<qint32>("iter");
    QTest::addColumn<qint32>("dpic");  // 0: no DPIC and DPSL
    QTest::addColumn<QString>("damage");
    QTest::newRow("ITER near 2^31") << qint32(2147483000) << 0 << "ITER 2147483000 is above 1000000";
    QTest::newRow("ITER one above the bound") << qint32(1000001) << 0 << "ITER 1000001 is above 1000000";
    QTest::newRow("DPIC near 2^31") << qint32(10000) << qint32(2147483647)
                                    << "DPIC 2147483647 is above 1000000000";
    // Exactly at a bound is not damage: the damage text is empty.
    QTest::newRow("ITER at the bound") << qint32(1000000) << 0 << "";
    QTest::newRow("DPIC at the bound") << qint32(10000) << qint32(1000000000) << "";
}

// Iteration counts far above what real backups use mark a damaged keybag: the unlock refuses
// it at once instead of deriving keys for hours.
void TestKeybag::damagedCounts() {
    QFETCH(qint32, iter);
    QFETCH(qint32, dpic);
    QFETCH(QString, damage);
    // A hand-built new-style keybag with the row's ITER. DPIC and DPSL are added only when dpic is
    // non-zero.
    QByteArray blob = rec("VERS", be32(4)) + rec("TYPE", be32(1)) + rec("UUID", QByteArray(16, 'u')) +
                      rec("WRAP", be32(1)) + rec("SALT", QByteArray(20, 's')) + rec("ITER", be32(iter));
    if (dpic) blob += rec("DPIC", be32(dpic)) + rec("DPSL", QByteArray(20, 'd'));
    blob += rec("UUID", QByteArray(16, 'c')) + rec("CLAS", be32(3)) + rec("WRAP", be32(3)) +
            rec("KTYP", be32(0)) + rec("WPKY", QByteArray(40, 'w'));
    _KeybagInfo kb = parseKeybag(blob);
    // keybagDamage must give exactly the expected text, or an empty string when the counts are
    // within bounds.
    QCOMPARE(keybagDamage(kb), damage);
    if (damage.isEmpty()) return;  // a right count is derived: too slow for a test of the refusal
    // The unlock is refused before any derivation, so class 3 never gets a KEY.
    QVERIFY(!unlockWithPasscode("any", kb));
    QVERIFY(!kb.classKeys.value(3).contains("KEY"));
}

TLX_TEST_MAIN(TestKeybag)
#include "tst_keybag.moc"
