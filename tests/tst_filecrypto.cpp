// Whole-file encryption of stored files: sizes, agreement with the independent generator, and
// what a failure leaves behind.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>

#include <stdexcept>

#include <unistd.h>

#include "itunes/BackupManifest.h"
#include "itunes/QOpenSSLEVPAES.h"
#include "testutil.h"

namespace {

// Deterministic filler whose byte i is (i*131+7) mod 251, so bytes 0, 1, 2 are 7, 138 and 18. The
// period of 251 bytes is not a multiple of 16, so neighbouring 16-byte blocks differ, and a block
// written twice or in the wrong place changes the result.
QByteArray pattern(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((i * 131 + 7) % 251);
    return b;
}

// Names in the folder, sorted by name, with hidden entries included and . and .. left out. A
// hidden temporary file left beside an output therefore shows up in the comparisons. A folder that
// does not exist lists as empty.
QStringList listing(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// A file system of 60 KiB of its own (a tmpfs, which only root may mount), unmounted when the
// object goes. Its size is no multiple of the 8 KiB and 64 KiB writes, so that the write which
// fills it is cut part-way through its buffer, as on a disk that fills up.
class SmallFileSystem {
public:
    // Mounts only when running as root and when the temporary folder exists. Otherwise m_mounted
    // stays false and the caller skips the test.
    SmallFileSystem() {
        if (::geteuid() != 0 || !m_dir.isValid()) return;
        QProcess mount;
        // The tmpfs is mounted over the temporary folder itself, so filePath() and path() point
        // inside the small file system.
        mount.start("mount", {"-t", "tmpfs", "-o", "size=60k", "tmpfs", m_dir.path()});
        // Counts as mounted only when mount ran to the end (-1 waits with no timeout), exited
        // normally and returned 0.
        m_mounted =
            mount.waitForFinished(-1) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    }
    // The body runs before m_dir is destroyed, so the file system is unmounted before
    // QTemporaryDir removes the folder underneath it.
    ~SmallFileSystem() {
        if (m_mounted) QProcess::execute("umount", {m_dir.path()});
    }
    // Copies are refused because two objects would both unmount the same folder.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return m_mounted; }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

}  // namespace

class TestFileCrypto : public QObject {
    Q_OBJECT
private slots:
    void init();
    void encryptSizes_data();
    void encryptSizes();
    void decryptsGeneratorFiles_data();
    void decryptsGeneratorFiles();
    void failureLeavesNothing_data();
    void failureLeavesNothing();
    void storedFileEnds_data();
    void storedFileEnds();
    void manifestDbForms_data();
    void manifestDbForms();
    void refusals_data();
    void refusals();
    void fullDiskIsNamed_data();
    void fullDiskIsNamed();

private:
    // Resolves a name inside this row's temporary folder. m_dir is set by init(), so this works
    // only inside test functions.
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // AES-256-CBC by an independent generator: backup_crypto.py with PKCS#7 padding, or
    // cbc_blocks.py over whole blocks without it.
    bool cipher(const char* script, const QString& op, const QByteArray& key, const QString& in,
                const QString& out) {
        QString error;
        // The key is passed as hex text. A failed run logs the script's error and returns false,
        // so the caller's QVERIFY fails.
        const bool ok = testutil::runFixture(
            script, {op, "--key", QString::fromLatin1(key.toHex()), "--in", in, "--out", out}, &error);
        if (!ok) qWarning() << error;
        return ok;
    }
    // Encrypts or decrypts with PKCS#7 padding through backup_crypto.py.
    bool generator(const QString& op, const QByteArray& key, const QString& in, const QString& out) {
        return cipher("backup_crypto.py", op, key, in, out);
    }
    // Encrypts without padding. It is used here only on whole 16-byte blocks: 48 and 32 bytes in
    // storedFileEnds, and whole 4096-byte pages in manifestDbForms.
    bool blocks(const QString& op, const QByteArray& key, const QString& in, const QString& out) {
        return cipher("cbc_blocks.py", op, key, in, out);
    }
    // Replaced before every row by init(), so no file from one row is seen by the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The 32 bytes AES-256 takes. The refusals rows show that keys of 16, 31, 33 and 0 bytes are
    // refused.
    const QByteArray m_key =
        QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
};

// QtTest calls init() before each test function and before each of its data rows. reset() deletes
// the previous QTemporaryDir, which removes its folder.
void TestFileCrypto::init() {
    m_dir.reset(new QTemporaryDir);
}

// Sizes follow PKCS#7, where padding always adds 1 to 16 bytes: encrypted = (plain / 16 + 1) * 16.
// For 8200 bytes, 8200 / 16 = 512, giving 513 blocks = 8208. 8192 is already whole blocks, yet it
// still gains a full padding block and also ends at 8208.
void TestFileCrypto::encryptSizes_data() {
    QTest::addColumn<int>("plain");
    QTest::addColumn<int>("encrypted");
    QTest::newRow("empty: one padding block") << 0 << 16;
    QTest::newRow("one block: a second for padding") << 16 << 32;
    QTest::newRow("more than one chunk") << 8200 << 8208;
    QTest::newRow("chunk boundary") << 8192 << 8208;
}

void TestFileCrypto::encryptSizes() {
    QFETCH(int, plain);
    QFETCH(int, encrypted);
    const QByteArray content = pattern(plain);
    QVERIFY(testutil::writeFile(path("plain"), content));
    // The program encrypts and the independent generator decrypts. The stored form must therefore
    // agree with the generator, not just round-trip through the program's own decryption.
    BackupManifest::encryptFileThrow(path("plain"), path("enc"), m_key);
    QCOMPARE(QFileInfo(path("enc")).size(), qint64(encrypted));
    QVERIFY(generator("decrypt", m_key, path("enc"), path("back")));
    QCOMPARE(testutil::readFile(path("back")), content);
    // And back through the program's own decryption, into a folder that does not exist yet.
    BackupManifest bm(path("backup"));
    // The folders new/deeper do not exist yet, so decryptFileThrow has to create them.
    bm.decryptFileThrow(m_key, path("enc"), path("new/deeper/plain"), nullptr, nullptr);
    QCOMPARE(testutil::readFile(path("new/deeper/plain")), content);
    // Only the decrypted file may remain, with no temporary file beside it.
    QCOMPARE(listing(path("new/deeper")), QStringList{"plain"});
}

// 0 bytes gives a single padding block and 15 bytes a single block; these are the edge cases of
// the last block. The third row, 1048579 bytes, is written over an existing 3 MiB file.
void TestFileCrypto::decryptsGeneratorFiles_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("empty") << 0 << false;
    QTest::newRow("15 bytes") << 15 << false;
    QTest::newRow("1 MB and a bit, over an existing file") << (1 << 20) + 3 << true;
}

void TestFileCrypto::decryptsGeneratorFiles() {
    QFETCH(int, size);
    QFETCH(bool, overwrite);
    const QByteArray content = pattern(size);
    QVERIFY(testutil::writeFile(path("plain"), content));
    QVERIFY(generator("encrypt", m_key, path("plain"), path("stored")));
    // The old file holds 3145728 bytes of 'x', which is longer than the new content. A destination
    // written over in place, instead of replaced, would keep a tail and fail the comparison.
    if (overwrite) QVERIFY(testutil::writeFile(path("out/file"), QByteArray(3 << 20, 'x')));
    BackupManifest bm(path("backup"));
    bm.decryptFileThrow(m_key, path("stored"), path("out/file"), nullptr, nullptr);
    QCOMPARE(testutil::readFile(path("out/file")), content);
    // The overwritten file must be the only entry in the folder.
    QCOMPARE(listing(path("out")), QStringList{"file"});
}

void TestFileCrypto::failureLeavesNothing_data() {
    QTest::addColumn<bool>("existing");
    QTest::newRow("no destination before") << false;
    QTest::newRow("destination kept") << true;
}

// A decryption that fails (a stored file cut inside a block) leaves no cut file: no destination
// where there was none, the old one unchanged, and no temporary file beside it.
void TestFileCrypto::failureLeavesNothing() {
    QFETCH(bool, existing);
    QVERIFY(testutil::writeFile(path("plain"), pattern(100000)));
    QVERIFY(generator("encrypt", m_key, path("plain"), path("stored")));
    QFile stored(path("stored"));
    // 100000 bytes encrypt to 100016: 6250 blocks plus a padding block. Cutting 5 bytes leaves
    // 100011, which is not a whole number of blocks, so the final step of decryption fails.
    QVERIFY(stored.resize(stored.size() - 5));
    // Written before decryption, so the row can check that a failed decryption leaves it
    // untouched.
    if (existing) QVERIFY(testutil::writeFile(path("out/ChatStorage.sqlite"), "the earlier copy"));
    BackupManifest bm(path("backup"));
    try {
        bm.decryptFileThrow(m_key, path("stored"), path("out/ChatStorage.sqlite"), nullptr, nullptr);
        // Reached only when decryptFileThrow returns instead of throwing.
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        // The whole message is fixed, including the part that comes from QOpenSSLEVPAES.
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("BackupManifest::decryptFile: decrypt failed. QOpenSSLEVPAES::finalAll, "
                                "EVP_CipherFinal return false."));
    }
    if (existing) {
        QCOMPARE(testutil::readFile(path("out/ChatStorage.sqlite")), QByteArray("the earlier copy"));
        QCOMPARE(listing(path("out")), QStringList{"ChatStorage.sqlite"});
    } else {
        // An empty listing holds whether or not the out folder was created.
        QCOMPARE(listing(path("out")), QStringList());
    }
}

void TestFileCrypto::storedFileEnds_data() {
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<bool>("padded");  // stored with a PKCS#7 padding block
    QTest::addColumn<QByteArray>("expected");
    // 27 bytes plus five 0x05 bytes make 32 bytes, two whole blocks. The last five bytes form
    // valid PKCS#7 padding, so even stored without padding the file decrypts to 27 bytes.
    const QByteArray endsInFive = pattern(27) + QByteArray(5, '\x05');
    // 40 bytes are stored as 48, ending in eight 0x08 bytes, which are removed.
    QTest::newRow("valid padding removed") << pattern(40) << true << pattern(40);
    // The last byte of pattern(48) is (47*131+7) mod 251 = 140, which is above 16, so nothing here
    // looks like padding.
    QTest::newRow("whole blocks without padding kept whole") << pattern(48) << false << pattern(48);
    // A final 0x02 claims two padding bytes. The byte before it is pattern byte 30, (30*131+7) mod
    // 251 = 172, so the padding is invalid and all 32 bytes stay.
    QTest::newRow("an end that looks like padding but is not kept")
        << pattern(31) + QByteArray(1, '\x02') << false << pattern(31) + QByteArray(1, '\x02');
    QTest::newRow("valid-looking end of an unpadded file taken as padding")
        << endsInFive << false << pattern(27);
    QTest::newRow("empty stored file") << QByteArray() << false << QByteArray();
}

// A stored file loses its padding only when that is valid; it is never cut otherwise.
void TestFileCrypto::storedFileEnds() {
    QFETCH(QByteArray, plain);
    QFETCH(bool, padded);
    QFETCH(QByteArray, expected);
    QVERIFY(testutil::writeFile(path("plain"), plain));
    // The empty stored file is written directly, not by either script. It must decrypt to an empty
    // file without an error.
    if (plain.isEmpty())
        QVERIFY(testutil::writeFile(path("stored"), QByteArray()));
    else
        QVERIFY(padded ? generator("encrypt", m_key, path("plain"), path("stored"))
                       : blocks("encrypt", m_key, path("plain"), path("stored")));
    BackupManifest bm(path("backup"));
    bm.decryptFileThrow(m_key, path("stored"), path("out/file"), nullptr, nullptr);
    QCOMPARE(testutil::readFile(path("out/file")), expected);
}

// lastByte -1 leaves the database as the generator made it. 1 sets its last byte to 0x01, and 16
// sets its last sixteen bytes to 0x10; each is a valid PKCS#7 ending on a file stored without
// padding.
void TestFileCrypto::manifestDbForms_data() {
    QTest::addColumn<bool>("padded");
    QTest::addColumn<int>("lastByte");  // -1: as the database has it
    QTest::newRow("whole pages, no padding block (real backups)") << false << -1;
    QTest::newRow("with a padding block") << true << -1;
    QTest::newRow("no padding, last page ending like padding") << false << 1;
    QTest::newRow("no padding, last page ending in sixteen 0x10") << false << 16;
}

// Manifest.db decrypts to the whole database in either form: a padding block goes only when
// what remains is whole pages.
void TestFileCrypto::manifestDbForms() {
    QFETCH(bool, padded);
    QFETCH(int, lastByte);
    const QString db = path("Manifest-plain.db");
    // Builds a backup whose Manifest.db lists the single file "a". The test then works on a copy
    // of that database.
    QVERIFY(testutil::runFixture("make_backup.py", {"--out", path("bk"), "--plan-json",
                                                    R"({"list": "db", "files": [{"path": "a"}]})"}));
    QVERIFY(QFile::copy(path("bk/Manifest.db"), db));
    QByteArray plain = testutil::readFile(db);
    // The database is whole 4096-byte pages, at least one of them; the rule that padding goes only
    // when whole pages remain depends on this.
    QVERIFY(plain.size() >= 4096 && plain.size() % 4096 == 0);
    if (lastByte > 0) {
        // For a database of n pages with lastByte = 16, the last 16 bytes become 0x10. Removing
        // them as padding would leave n*4096-16 bytes, which is not whole pages, so they must
        // stay.
        plain.replace(plain.size() - lastByte, lastByte, QByteArray(lastByte, char(lastByte)));
        QVERIFY(testutil::writeFile(db, plain));
    }
    QVERIFY(padded ? generator("encrypt", m_key, db, path("Manifest.db"))
                   : blocks("encrypt", m_key, db, path("Manifest.db")));
    // A whole-page database is already whole blocks. The padded form therefore gains exactly one
    // 16-byte block, and the unpadded form keeps the database's size.
    QCOMPARE(QFileInfo(path("Manifest.db")).size(), qint64(plain.size() + (padded ? 16 : 0)));
    BackupManifest::decryptManifestDbThrow(m_key, path("Manifest.db"), path("out/Manifest-decrypted.db"));
    QCOMPARE(testutil::readFile(path("out/Manifest-decrypted.db")), plain);
    // The decrypted database must be the only file in out, with no temporary file beside it.
    QCOMPARE(listing(path("out")), QStringList{"Manifest-decrypted.db"});
}

void TestFileCrypto::refusals_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("dst");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("message");  // %1 = the path the message names
    // An empty key to encryptFileThrow gives the plain copy named here, and the copy still refuses
    // to overwrite "existing". "existing/dec" lies below a file, so its folder cannot be made. The
    // key rows cover keys shorter than, half of, longer than and empty instead of 32 bytes.
    QTest::newRow("plain copy onto an existing file") << "encrypt"
                                                      << "plain"
                                                      << "existing" << QByteArray() << "can not write %1. ";
    QTest::newRow("encrypt into a missing folder")
        << "encrypt"
        << "plain"
        << "missing/enc" << QByteArray(32, 'k') << "can not create %1. ";
    QTest::newRow("encrypt a missing source") << "encrypt"
                                              << "absent"
                                              << "enc" << QByteArray(32, 'k') << "can not open %1. ";
    QTest::newRow("decrypt a missing source") << "decrypt"
                                              << "absent"
                                              << "dec" << QByteArray(32, 'k') << "can not open %1. ";
    QTest::newRow("decrypt below a file") << "decrypt"
                                          << "plain"
                                          << "existing/dec" << QByteArray(32, 'k') << "can not create %1. ";
    QTest::newRow("encrypt, 31-byte key")
        << "encrypt"
        << "plain"
        << "enc" << QByteArray(31, 'k') << "BackupManifest::encryptFileThrow, invalid key size.";
    QTest::newRow("encrypt, 16-byte key")
        << "encrypt"
        << "plain"
        << "enc" << QByteArray(16, 'k') << "BackupManifest::encryptFileThrow, invalid key size.";
    QTest::newRow("decrypt, 33-byte key")
        << "decrypt"
        << "plain"
        << "dec" << QByteArray(33, 'k') << "BackupManifest::decryptFileThrow, invalid key size.";
    QTest::newRow("decrypt, empty key")
        << "decrypt"
        << "plain"
        << "dec" << QByteArray() << "BackupManifest::decryptFileThrow, invalid key size.";
}

void TestFileCrypto::refusals() {
    QFETCH(QString, op);
    QFETCH(QString, src);
    QFETCH(QString, dst);
    QFETCH(QByteArray, key);
    QFETCH(QString, message);
    QVERIFY(testutil::writeFile(path("plain"), pattern(64)));
    QVERIFY(testutil::writeFile(path("existing"), "keep me"));
    // Taken after the two inputs exist and before bm is made. The closing comparison therefore
    // also requires that neither the refusal nor bm adds anything to the folder.
    const QStringList before = listing(m_dir->path());
    BackupManifest bm(path("backup"));
    try {
        if (op == "encrypt")
            BackupManifest::encryptFileThrow(path(src), path(dst), key);
        else
            bm.decryptFileThrow(key, path(src), path(dst), nullptr, nullptr);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromUtf8(e.what());
        // "can not open" messages name the source and the others name the destination. For
        // "encrypt into a missing folder", the text must start with "can not create
        // <dir>/missing/enc. ".
        const QString named = path(message.startsWith("can not open") ? src : dst);
        // Key-size messages have no %1 and are compared as written.
        const QString expected = message.contains("%1") ? message.arg(named) : message;
        // Only the start is compared, because the text may go on after the expected part.
        QVERIFY2(text.startsWith(expected), qPrintable(text));
        // A "can not" message must carry more after the path: the reason the step failed.
        if (message.startsWith("can not")) QVERIFY2(text.size() > expected.size(), "no reason given");
    }
    // A refused call must not touch an existing file, even when it is the named destination.
    QCOMPARE(testutil::readFile(path("existing")), QByteArray("keep me"));
    QCOMPARE(listing(m_dir->path()), before);
}

// "dev-full" tests the cipher class alone. The other three rows write to a small file system an
// encrypted copy, a plain copy (empty key) or a decrypted copy.
void TestFileCrypto::fullDiskIsNamed_data() {
    QTest::addColumn<QString>("write");
    QTest::newRow("cipher output onto /dev/full") << "dev-full";
    QTest::newRow("enciphered stored file, disk fills up") << "encrypt";
    QTest::newRow("plain stored file, disk fills up") << "copy";
    QTest::newRow("decrypted copy, disk fills up") << "decrypt";
}

// A write that meets a full disk says so, also when the disk fills up part-way through a
// buffer (the short write that leaves the device no error text of its own), and leaves no cut
// file behind.
void TestFileCrypto::fullDiskIsNamed() {
    QFETCH(QString, write);
    QVERIFY(testutil::writeFile(path("plain"), pattern(200000)));
    QString error;
    if (write == "dev-full") {
        QFile in(path("plain"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QFile out("/dev/full");
        // Unbuffered makes each write reach the device, so the failure shows up inside updateAll
        // rather than later at close.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) QSKIP("no /dev/full here");
        QOpenSSLEVPAES aes;
        QVERIFY(aes.init(EVP_aes_256_cbc(), m_key, QByteArray(16, '\0'), true));
        // updateAll reports the failure as -1 and leaves its text in errorString.
        QCOMPARE(aes.updateAll(&in, &out, 8192), qint64(-1));
        error = aes.errorString;
    } else {
        // Scoped to this branch, so it is unmounted once the listing check below is done. 200000
        // bytes do not fit into 60 KiB, so each of the three writes fills the disk.
        const SmallFileSystem disk;
        if (!disk.mounted()) QSKIP("a small file system needs root");
        // The stored file is made outside the small file system as input for the decrypt row; the
        // other rows make it too.
        QVERIFY(generator("encrypt", m_key, path("plain"), path("stored")));
        BackupManifest bm(path("backup"));
        try {
            if (write == "encrypt")
                BackupManifest::encryptFileThrow(path("plain"), disk.filePath("stored"), m_key);
            else if (write == "copy")
                BackupManifest::encryptFileThrow(path("plain"), disk.filePath("stored"), QByteArray());
            else
                bm.decryptFileThrow(m_key, path("stored"), disk.filePath("ChatStorage.sqlite"), nullptr,
                                    nullptr);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            error = QString::fromUtf8(e.what());
        }
        // Neither a partial output nor a temporary file may remain on the full disk.
        QCOMPARE(listing(disk.path()), QStringList());
    }
    QVERIFY2(error.contains("The disk is full."), qPrintable(error));
    // Rules out a generic text standing in for the reason.
    QVERIFY2(!error.contains("Unknown error"), qPrintable(error));
}

TLX_TEST_MAIN(TestFileCrypto)
#include "tst_filecrypto.moc"
