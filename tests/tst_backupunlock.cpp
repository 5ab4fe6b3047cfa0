// Opening encrypted backups with their password and copying stored files out of backups,
// plain and encrypted.
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <stdexcept>

#include "common/PrivateTempDir.h"
#include "generatedbackup.h"
#include "itunes/BackupManifest.h"
#include "testutil.h"

namespace {

using backupplan::rec;

// Every entry below a folder with its size and modification time.
QStringList snapshot(const QString& dir) {
    // One line per entry: absolute path, size (-1 for folders) and modification time in ms. A new,
    // removed, resized or touched entry therefore changes the result.
    QStringList out;
    // Hidden and System bring in dot files and special entries, so nothing a test leaves behind is
    // missed.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        out << QString("%1 %2 %3")
                   .arg(fi.absoluteFilePath())
                   .arg(fi.isDir() ? -1 : fi.size())
                   .arg(fi.lastModified().toMSecsSinceEpoch());
    }
    // Sorted so that the order in which the file system is iterated does not matter.
    out.sort();
    return out;
}

// Byte i is (i*131 + seed*7) mod 256, so seed 3 starts 21, 152, 27. Since 131 is odd, the pattern
// repeats only after 256 bytes, and a shifted or dropped chunk shows up in a comparison.
QByteArray bytesOf(int size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) b[i] = char((i * 131 + seed * 7) & 0xFF);
    return b;
}

// Collects each progress callback as (total, done) so the test can check them afterwards.
struct Progress {
    QList<QPair<long long, long long>> calls;
    // Static with a void* context so it fits the plain callback that copyItemThrow takes. ctx must
    // be the Progress passed along with it.
    static void record(long long total, long long done, void* ctx) {
        static_cast<Progress*>(ctx)->calls.append(qMakePair(total, done));
    }
};

// Searches the parsed records themselves, so it also finds records that got no node. The result
// points into m.records.items, or is null if no record matches.
const MBDBParser::_MBDBItem* itemAt(const BackupManifest& m, const QString& domain, const QString& path) {
    for (const MBDBParser::_MBDBItem& item : m.records.items)
        if (item.domain.toString() == domain && item.relativePath.toString() == path) return &item;
    return nullptr;
}

}  // namespace

// Each test generates its backup into a fresh folder under m_tmp and checks unlocking or copying
// on a BackupManifest opened on it.
class TestBackupUnlock : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    int m_count = 0;

    // Folders are numbered bk1, bk2 and so on, and any failure to generate ends the run with
    // qFatal.
    GeneratedBackup generate(const QJsonObject& plan) {
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(m_tmp.filePath(QString("bk%1").arg(++m_count)), plan, &error))
            qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    // Plan of an encrypted backup with the password "pw". style picks the "new" or "old" layout,
    // and list picks the file-list format.
    static QJsonObject encrypted(const QString& style, const QString& list, const QJsonArray& files) {
        return QJsonObject{{"list", list},
                           {"files", files},
                           {"encryption", QJsonObject{{"password", "pw"}, {"style", style}}}};
    }

private slots:
    void unlock_data();
    void unlock();
    void wrongPasswordChangesNothing();
    void damagedKeybagRefused();
    void manifestKeyThatDoesNotUnwrap();
    void missingManifestDb();
    void plainCopy_data();
    void plainCopy();
    void encryptedCopy();
    void copyFailures();
    void firstEncryptedItem_data();
    void firstEncryptedItem();
};

// Only the new style with Manifest.db encrypts the list itself, so only that row expects a
// manifest key and a decrypted copy.
void TestBackupUnlock::unlock_data() {
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("decryptedCopy");
    QTest::newRow("new style, encrypted Manifest.db") << "new"
                                                      << "db" << true;
    QTest::newRow("old style, Manifest.mbdb") << "old"
                                              << "mbdb" << false;
    QTest::newRow("old style, Manifest.db") << "old"
                                            << "db" << false;
}

void TestBackupUnlock::unlock() {
    QFETCH(QString, style);
    QFETCH(QString, list);
    QFETCH(bool, decryptedCopy);
    const GeneratedBackup bk =
        generate(encrypted(style, list,
                           QJsonArray{rec("HomeDomain", "", {{"kind", "dir"}}),
                                      rec("HomeDomain", "a.txt", {{"content", "hello"}})}));
    // Snapshots are taken before opening, so the end of the test can show that neither the backup
    // nor the private temp folder keeps any change.
    const QStringList backupBefore = snapshot(bk.folder);
    const QString privateTemp = g_privateTempPath();
    QVERIFY(!privateTemp.isEmpty());
    const QStringList tempBefore = snapshot(privateTemp);

    auto m = std::make_unique<BackupManifest>(bk.folder);
    // readManifestInfo comes first. It fills info, whose IsEncrypted says that a password is
    // needed.
    m->readManifestInfo();
    QVERIFY(m->info.IsEncrypted);
    QVERIFY(m->setPasscodeNoUIThrow("pw"));
    QCOMPARE(m->passcode, QString("pw"));
    if (decryptedCopy) {
        // The unwrapped manifest key must equal the one the generator reports in its description.
        QCOMPARE(QString::fromLatin1(m->manifestKey.toHex()),
                 bk.desc.value("encryption").toObject().value("manifest_key_hex").toString());
        // The decrypted Manifest.db copy lies in the private temp folder, and its name holds
        // dirPathMd5() of this backup.
        QVERIFY2(m->decryptedManifestPath.startsWith(privateTemp + "/"),
                 qPrintable(m->decryptedManifestPath));
        QVERIFY(m->decryptedManifestPath.contains(m->dirPathMd5()));
        // The SQLite header only appears in a correctly decrypted copy.
        QVERIFY(testutil::readFile(m->decryptedManifestPath).startsWith("SQLite format 3"));
    } else {
        QVERIFY(m->manifestKey.isEmpty());
        QVERIFY(m->decryptedManifestPath.isEmpty());
        // With no list to decrypt, nothing is written to the private temp folder.
        QCOMPARE(snapshot(privateTemp), tempBefore);
    }

    m->parseInfo();
    QCOMPARE(m->records.items.size(), 2);
    // HomeDomain's root record gets no node, so a.txt is the first top node. value(0) gives null
    // on an empty list, which the next check catches.
    const BackupManifest::_FileNode* file = m->root.children.value(0);
    QVERIFY(file);
    // The out folder does not exist yet, so the copy has to create it.
    const QString out = m_tmp.filePath(QString("out%1/a.txt").arg(m_count));
    m->copyFile(file, out, nullptr, nullptr);
    QCOMPARE(testutil::readFile(out), QByteArray("hello"));

    // Destroying the manifest deletes its decrypted copy, so both folders match their first
    // snapshots again.
    m.reset();
    QCOMPARE(snapshot(privateTemp), tempBefore);
    QCOMPARE(snapshot(bk.folder), backupBefore);
}

void TestBackupUnlock::wrongPasswordChangesNothing() {
    const GeneratedBackup bk =
        generate(encrypted("new", "db", QJsonArray{rec("HomeDomain", "a", {{"content", "x1"}})}));
    BackupManifest fresh(bk.folder);
    fresh.readManifestInfo();
    // The check is case-sensitive, so "PW" fails, and the fresh manifest keeps no passcode, key or
    // copy.
    QVERIFY(!fresh.setPasscodeNoUIThrow("PW"));
    QVERIFY(fresh.passcode.isEmpty());
    QVERIFY(fresh.manifestKey.isEmpty());
    QVERIFY(fresh.decryptedManifestPath.isEmpty());

    BackupManifest m(bk.folder);
    m.readManifestInfo();
    QVERIFY(m.setPasscodeNoUIThrow("pw"));
    const QByteArray key = m.manifestKey;
    const QString copy = m.decryptedManifestPath;
    // A trailing space makes a different password. A wrong try after a good one keeps the earlier
    // passcode, key and copy file.
    QVERIFY(!m.setPasscodeNoUIThrow("pw "));
    QCOMPARE(m.passcode, QString("pw"));
    QCOMPARE(m.manifestKey, key);
    QCOMPARE(m.decryptedManifestPath, copy);
    QVERIFY(QFileInfo(copy).isFile());
    // The unlocked keybag survives the wrong try: files still decrypt.
    m.parseInfo();
    const QString out = m_tmp.filePath("wrong/a");
    // copyItemThrow takes the record itself, so no node is needed.
    m.copyItemThrow(*itemAt(m, "HomeDomain", "a"), out, nullptr, nullptr);
    QCOMPARE(testutil::readFile(out), QByteArray("x1"));
}

// A keybag asking for about 2^31 iterations is damaged: refused at once with a clear error
// instead of keeping the non-cancelable "Verifying" box up for half an hour.
void TestBackupUnlock::damagedKeybagRefused() {
    // One keybag record: a 4-byte tag, a 4-byte big-endian length, then the value.
    const auto rec4 = [](const char* tag, const QByteArray& value) {
        QByteArray length(4, '\0');
        qToBigEndian(quint32(value.size()), length.data());
        return QByteArray(tag, 4) + length + value;
    };
    // A 32-bit value in big-endian order, as the keybag values are written here.
    const auto be32 = [](qint32 n) {
        QByteArray b(4, '\0');
        qToBigEndian(n, b.data());
        return b;
    };
    // Only ITER is out of range here, far above the 1000000 that the error names.
    const QByteArray blob = rec4("UUID", QByteArray(16, 'u')) + rec4("WRAP", be32(1)) +
                            rec4("SALT", QByteArray(20, 's')) + rec4("ITER", be32(2147483000)) +
                            rec4("UUID", QByteArray(16, 'c')) + rec4("CLAS", be32(3)) +
                            rec4("WRAP", be32(3)) + rec4("WPKY", QByteArray(40, 'w'));
    // is_encrypted and backup_keybag_hex give the generator this handmade keybag instead of an
    // "encryption" plan.
    const GeneratedBackup bk =
        generate(QJsonObject{{"is_encrypted", true},
                             {"backup_keybag_hex", QString::fromLatin1(blob.toHex())},
                             {"files", QJsonArray{rec("HomeDomain", "a", {{"content", "x"}})}}});
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    QVERIFY(m.info.IsEncrypted);
    try {
        m.setPasscodeNoUIThrow("pw");
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QString("The backup's keybag is damaged: ITER 2147483000 is above 1000000."));
    }
    // The refused keybag leaves no passcode set.
    QVERIFY(m.passcode.isEmpty());
}

void TestBackupUnlock::manifestKeyThatDoesNotUnwrap() {
    // manifest_key false has the list written plain. The ManifestKey given instead is 4 + 40 = 44
    // bytes that do not unwrap with this keybag.
    QJsonObject plan{
        {"list", "db"},
        {"files", QJsonArray{rec("HomeDomain", "a")}},
        {"encryption", QJsonObject{{"password", "pw"}, {"style", "new"}, {"manifest_key", false}}},
        {"manifest_key_hex", "04000000" + QString("ab").repeated(40)}};
    const GeneratedBackup bk = generate(plan);
    const QStringList tempBefore = snapshot(g_privateTempPath());
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    QCOMPARE(m.info.ManifestKey.size(), 44);
    // The keybag still unlocks, so the password is accepted. The key that does not unwrap is
    // dropped, and no copy is made.
    QVERIFY(m.setPasscodeNoUIThrow("pw"));
    QCOMPARE(m.passcode, QString("pw"));
    QVERIFY(m.manifestKey.isEmpty());
    QVERIFY(m.decryptedManifestPath.isEmpty());
    QCOMPARE(snapshot(g_privateTempPath()), tempBefore);
    // The list itself was written plain, and still reads.
    m.parseInfo();
    QCOMPARE(m.records.items.size(), 1);
}

void TestBackupUnlock::missingManifestDb() {
    const GeneratedBackup bk = generate(encrypted("new", "db", QJsonArray{rec("HomeDomain", "a")}));
    const QString manifestDb = QDir(bk.folder).filePath("Manifest.db");
    const QString moved = manifestDb + ".away";
    const QDir privateTemp(g_privateTempPath());
    // File names only, so the folder's files can be compared by name at the end.
    const QStringList tempBefore = privateTemp.entryList(QDir::Files | QDir::Hidden);

    // Accepted before: a later try that cannot decrypt keeps the earlier state whole.
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    QVERIFY(m.setPasscodeNoUIThrow("pw"));
    const QString copy = m.decryptedManifestPath;
    const QByteArray key = m.manifestKey;
    // The list is moved away only after m has unlocked once.
    QVERIFY(QFile::rename(manifestDb, moved));

    BackupManifest fresh(bk.folder);
    fresh.readManifestInfo();
    // Both a fresh manifest and the unlocked one must throw a "can not open" error naming the
    // file, and neither may change its passcode.
    for (BackupManifest* b : {&fresh, &m}) {
        const QString passcode = b->passcode;
        try {
            b->setPasscodeNoUIThrow("pw");
            QFAIL("no exception");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("can not open " + manifestDb), e.what());
        }
        QCOMPARE(b->passcode, passcode);
    }
    // The fresh manifest got no key or copy. m keeps its key and its earlier copy, which still
    // exists.
    QVERIFY(fresh.manifestKey.isEmpty());
    QVERIFY(fresh.decryptedManifestPath.isEmpty());
    QCOMPARE(m.manifestKey, key);
    QCOMPARE(m.decryptedManifestPath, copy);
    QVERIFY(QFileInfo(copy).isFile());
    QVERIFY(QFile::rename(moved, manifestDb));
    // With the file back, m parses the list after its earlier unlock.
    m.parseInfo();
    QCOMPARE(m.records.items.size(), 1);
    // The copy of the first unlock is there; no partial copy of the failed tries is left.
    QStringList expected = tempBefore;
    expected << QFileInfo(copy).fileName();
    expected.sort();
    QCOMPARE(privateTemp.entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
}

// done lists the expected done values: one call per 8192-byte chunk plus one for a shorter last
// chunk. So 20000 gives 8192, 16384, 20000, and an empty file gives no call.
void TestBackupUnlock::plainCopy_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<long long>>("done");
    QTest::newRow("empty") << 0 << QList<long long>{};
    QTest::newRow("one chunk") << 8192 << QList<long long>{8192};
    QTest::newRow("three chunks") << 20000 << QList<long long>{8192, 16384, 20000};
}

void TestBackupUnlock::plainCopy() {
    QFETCH(int, size);
    QFETCH(QList<long long>, done);
    // Seeded by size, so each row has its own content.
    const QByteArray content = bytesOf(size, size);
    const GeneratedBackup bk = generate(QJsonObject{
        {"files", QJsonArray{rec("HomeDomain", "f",
                                 {{"content_hex", QString(content.toHex())}, {"mtime", 1500000000}})}}});
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    m.parseInfo();
    Progress progress;
    // The folder "sub" does not exist, so the copy has to create it.
    const QString out = m_tmp.filePath(QString("plain%1/sub/f").arg(size));
    m.copyItemThrow(*itemAt(m, "HomeDomain", "f"), out, &progress, &Progress::record);
    QCOMPARE(testutil::readFile(out), content);
    // The copy's modification time is set to the record's mtime.
    QCOMPARE(QFileInfo(out).lastModified().toSecsSinceEpoch(), 1500000000);
    QCOMPARE(progress.calls.size(), done.size());
    for (int i = 0; i < done.size(); ++i) {
        // Every call reports the whole file size as the total.
        QCOMPARE(progress.calls.at(i).first, (long long)size);
        QCOMPARE(progress.calls.at(i).second, done.at(i));
    }
}

void TestBackupUnlock::encryptedCopy() {
    const QByteArray big = bytesOf(9000, 3);
    // Three records: a 9000-byte class 3 record with an mtime, a class 0 record, and a class 3
    // record whose name holds "<" and ">".
    const GeneratedBackup bk = generate(encrypted(
        "new", "db",
        QJsonArray{rec("HomeDomain", "c3",
                       {{"content_hex", QString(big.toHex())}, {"pclass", 3}, {"mtime", 1400000000}}),
                   rec("HomeDomain", "plain", {{"content", "as stored"}, {"pclass", 0}}),
                   rec("HomeDomain", "a<b>", {{"content", "tagged"}, {"pclass", 3}})}));
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    QVERIFY(m.setPasscodeNoUIThrow("pw"));
    m.parseInfo();

    const QString dir = m_tmp.filePath("enc");
    m.copyItemThrow(*itemAt(m, "HomeDomain", "c3"), dir + "/c3", nullptr, nullptr);
    QCOMPARE(testutil::readFile(dir + "/c3"), big);
    QCOMPARE(QFileInfo(dir + "/c3").lastModified().toSecsSinceEpoch(), 1400000000);
    // A record without a key is stored plain and copied as it is.
    QVERIFY(!itemAt(m, "HomeDomain", "plain")->EncryptionKey.isValid());
    m.copyItemThrow(*itemAt(m, "HomeDomain", "plain"), dir + "/plain", nullptr, nullptr);
    QCOMPARE(testutil::readFile(dir + "/plain"), QByteArray("as stored"));

    // A key that does not unwrap never lets the ciphertext through.
    MBDBParser::_MBDBItem broken = *itemAt(m, "HomeDomain", "c3");
    QByteArray wrapped = broken.EncryptionKey.val;
    wrapped[10] = char(wrapped.at(10) ^ 1);
    broken.EncryptionKey.setVal(wrapped);
    // Called twice: once to check the exception type, once to check its message.
    QVERIFY_EXCEPTION_THROWN(m.copyItemThrow(broken, dir + "/broken", nullptr, nullptr), std::runtime_error);
    try {
        m.copyItemThrow(broken, dir + "/broken", nullptr, nullptr);
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString("can not decrypt HomeDomain/c3."));
    }
    // Nothing is written when the key does not unwrap.
    QVERIFY(!QFileInfo::exists(dir + "/broken"));
    // The name goes into a rich-text box escaped.
    MBDBParser::_MBDBItem tagged = *itemAt(m, "HomeDomain", "a<b>");
    // The tagged record gets the broken key so that its name ends up in the error.
    tagged.EncryptionKey.setVal(broken.EncryptionKey.val);
    try {
        m.copyItemThrow(tagged, dir + "/tagged", nullptr, nullptr);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString("can not decrypt HomeDomain/a&lt;b&gt;."));
    }

    // So does a backup that was never unlocked.
    BackupManifest locked(bk.folder);
    locked.readManifestInfo();
    // The record comes from m, since locked is never parsed.
    const MBDBParser::_MBDBItem item = *itemAt(m, "HomeDomain", "c3");
    QVERIFY_EXCEPTION_THROWN(locked.copyItemThrow(item, dir + "/locked", nullptr, nullptr),
                             std::runtime_error);
    QVERIFY(!QFileInfo::exists(dir + "/locked"));
}

void TestBackupUnlock::copyFailures() {
    // "gone" is listed, but "stored" false leaves out its stored data, so opening it fails.
    const GeneratedBackup bk =
        generate(QJsonObject{{"files", QJsonArray{rec("HomeDomain", "f", {{"content", "abc"}}),
                                                  rec("HomeDomain", "gone", {{"stored", false}})}}});
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    m.parseInfo();
    const QString blocker = m_tmp.filePath("blocker");
    // blocker is a file, so creating a folder of that name for the output fails.
    QVERIFY(testutil::writeFile(blocker, "a file, not a folder"));

    // Each case is a record path, an output path, and the start that the error message must have.
    struct Case {
        const char* path;
        QString dest;
        const char* prefix;
    } cases[] = {
        {"f", blocker + "/f", "can not create "},
        {"gone", m_tmp.filePath("gone/out"), "can not open "},
    };
    for (const Case& c : cases) {
        try {
            m.copyItemThrow(*itemAt(m, "HomeDomain", c.path), c.dest, nullptr, nullptr);
            QFAIL(c.path);
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(c.prefix), e.what());
        }
        // A failed copy leaves no output file.
        QVERIFY(!QFileInfo::exists(c.dest));
    }
    // copyFile with a null node does nothing and creates no file.
    m.copyFile(nullptr, m_tmp.filePath("null"), nullptr, nullptr);
    QVERIFY(!QFileInfo::exists(m_tmp.filePath("null")));
}

void TestBackupUnlock::firstEncryptedItem_data() {
    // classes are the protection classes of files under a class 3 folder. Keys are found only when
    // the files hold both class 3 and class 4; the folder's own class 3 does not count.
    QTest::addColumn<QList<int>>("classes");
    QTest::addColumn<bool>("found");
    QTest::newRow("class 4 only") << QList<int>{4, 4} << false;
    QTest::newRow("class 3 only") << QList<int>{3} << false;
    QTest::newRow("classes 3 and 4") << QList<int>{1, 4, 3, 4, 3} << true;
}

void TestBackupUnlock::firstEncryptedItem() {
    QFETCH(QList<int>, classes);
    QFETCH(bool, found);
    QJsonArray files{rec("HomeDomain", "dir", {{"kind", "dir"}, {"pclass", 3}})};
    for (int i = 0; i < classes.size(); ++i)
        files.append(
            rec("HomeDomain", QString("dir/f%1").arg(i), {{"content", "x"}, {"pclass", classes.at(i)}}));
    const GeneratedBackup bk = generate(encrypted("new", "db", files));
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    QVERIFY(m.setPasscodeNoUIThrow("pw"));

    MBDBParser::ProtectionClsKeyInfo c3, c4;
    // With a class missing, the call throws this message.
    if (!found) {
        try {
            m.firstEncryptedItem(c3, c4);
            QFAIL("no exception");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QString("BackupManifest::firstEncryptedItem, no valid keys"));
        }
        return;
    }
    // Each wrapped key found must be the key of a generated record, with that record's class and
    // the file key the generator reports for it.
    m.firstEncryptedItem(c3, c4);
    for (const MBDBParser::ProtectionClsKeyInfo* info : {&c3, &c4}) {
        bool matched = false;
        for (const QJsonValue& v : bk.records()) {
            const QJsonObject r = v.toObject();
            if (r.value("key_hex").toString() == QString::fromLatin1(info->wrappedKey.val.toHex())) {
                QCOMPARE(r.value("pclass").toInt(), info->protectionClass);
                QCOMPARE(QString::fromLatin1(info->key.toHex()), r.value("file_key_hex").toString());
                matched = true;
            }
        }
        QVERIFY(matched);
    }
    // The class 3 key goes to c3 and the class 4 key to c4, not the other way round.
    QCOMPARE(c3.protectionClass, 3);
    QCOMPARE(c4.protectionClass, 4);
}

TLX_TEST_MAIN(TestBackupUnlock)
#include "tst_backupunlock.moc"
