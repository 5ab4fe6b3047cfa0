// The AFC file client and the uploads over it, against the simulated iPhone's AFC folder.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

#include "device/mobiledevice_afc.h"
#include "device/sendFile2IOS.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

// The AFC operations the phone saw, in order, as "op path".
QStringList afcOps(const SimPhone& phone) {
    // An operation without a path, such as "file_close", is listed as the bare operation name.
    QStringList ops;
    for (const QJsonObject& o : phone.record("afc")) {
        const QString path = o.value("path").toString();
        ops << (path.isEmpty() ? o.value("op").toString() : o.value("op").toString() + ' ' + path);
    }
    return ops;
}

// The sizes of the phone's reads or writes ("file_read", "file_write"), in order.
QList<int> transferSizes(const SimPhone& phone, const QString& op) {
    QList<int> sizes;
    for (const QJsonObject& o : phone.record("afc"))
        if (o.value("op").toString() == op) sizes << o.value("size").toInt();
    return sizes;
}

// Sets byte i to (31*i + i/251) & 0xff. The i/251 term moves the sequence every 251 bytes, so
// blocks at different offsets differ. For example, i=1 gives 31 and i=251 gives 7782 & 0xff = 102.
QByteArray pattern(int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = char((i * 31 + i / 251) & 0xff);
    return data;
}

}  // namespace

// Each slot starts its own simulated phone, so no state passes between tests.
class TestAfc : public QObject {
    Q_OBJECT

private:
    // A started phone, paired, with its AFC folder; the client is started on it.
    struct Phone {
        SimPhone sim;
        // The client uses the same default udid as sim, so both refer to one device.
        mobiledevice_afc afc{SimPhone::defaultUdid()};
        QString root() const { return sim.afcDir(); }
        // rel must start with "/", because it is appended to the AFC folder with no separator.
        bool put(const QString& rel, const QByteArray& data) const {
            return testutil::writeFile(root() + rel, data);
        }
    };
    // The order matters. The phone must answer before libusbmuxd is pointed at it, the seeded pair
    // lets lockdown accept the client, and the record is cleared last, so each test sees only its
    // own requests. Only a failed start prints a warning.
    static bool startPhone(Phone& p) {
        if (!p.sim.start()) {
            qWarning("%s", qPrintable(p.sim.errorString()));
            return false;
        }
        p.sim.useInThisProcess();
        if (!p.sim.command({{"cmd", "seed_pair"}}) || !p.afc.startService()) return false;
        // The service runs over TLS, as on a phone.
        bool tls = false;
        // Succeeds when any TLS record names the AFC service.
        for (const QJsonObject& o : p.sim.record("tls"))
            tls = tls || o.value("on").toString() == "com.apple.afc";
        return tls && p.sim.clearRecord();
    }

private slots:
    void withoutService();
    void refusedService();
    void fileInfoAndListings();
    void readAndWriteWholeFiles();
    void foldersRenamesAndRemovals();
    void openFiles();
    void informationFromThePhone_data();
    void informationFromThePhone();
    void errorsFromThePhone_data();
    void errorsFromThePhone();
    void answersOnOnePath_data();
    void answersOnOnePath();
    void lockStatus_data();
    void lockStatus();
    void formatAbsPath_data();
    void formatAbsPath();
    void sendFile();
    void sendFileSkips();
    void sendFileErrors();
    void sendFileAbs_data();
    void sendFileAbs();
    void sendFileRefusedWrite();
    void sendFileWithoutClearAnswer_data();
    void sendFileWithoutClearAnswer();
};

// A client that was never started must fail or return empty on every call, without touching the
// phone.
void TestAfc::withoutService() {
    SimPhone sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    sim.useInThisProcess();
    QVERIFY(sim.command({{"cmd", "seed_pair"}}));
    QVERIFY(testutil::writeFile(sim.afcDir() + "/a.txt", "abc"));
    QVERIFY(sim.clearRecord());

    mobiledevice_afc afc(sim.udid());
    QVERIFY(!afc.isStarted());
    QVERIFY(!afc.fileInfo("/a.txt").isValid());
    QVERIFY(afc.fileInfo("/a.txt").path.isEmpty());
    // Without a connection nothing is known: that is no word that the path is free.
    _AfcFileInfo unknown;
    // The answer is AFC_E_MUX_ERROR rather than AFC_E_OBJECT_NOT_FOUND, so a caller cannot take
    // the path to be free.
    QCOMPARE(afc.fileInfoStatus("/a.txt", unknown), int(AFC_E_MUX_ERROR));
    QVERIFY(!unknown.isValid());
    QVERIFY(afc.ls("/", false).isEmpty());
    QVERIFY(afc.ls_finfo("/").isEmpty());
    QVERIFY(!afc.mkdir("/new"));
    QVERIFY(!afc.del("/a.txt"));
    QVERIFY(!afc.rename("/a.txt", "/b.txt"));
    AfcFile f;
    QVERIFY(!afc.readFile("/a.txt", f));
    QVERIFY(!afc.readWriteFile("/a.txt", f));
    QVERIFY(!afc.writeFile("/a.txt", f));
    QVERIFY(!f.isOpen());
    QVERIFY(afc.readFileContent("/a.txt").isEmpty());
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    afc.readFileContent("/a.txt", out);
    QVERIFY(out.data().isEmpty());
    // writeFileContent returns nothing, so its effect is checked on the phone's folder below.
    afc.writeFileContent("/a.txt", QByteArray("changed"));
    afc.closeService();

    QCOMPARE(testutil::readFile(sim.afcDir() + "/a.txt"), QByteArray("abc"));
    QVERIFY(QFileInfo::exists(sim.afcDir() + "/a.txt"));
    QVERIFY(!QFileInfo::exists(sim.afcDir() + "/new"));
    // Nothing reached the phone, not even a connection.
    QCOMPARE(sim.record().size(), 0);

    // An upload over a client that was never started fails at the open.
    QTemporaryDir local;
    QVERIFY(testutil::writeFile(local.filePath("x"), "x"));
    // The overwrite flag is true, which skips the existence check, so the failure comes from
    // opening the file.
    QVERIFY_EXCEPTION_THROWN(sendFile2IOS(afc, local.filePath("x"), "/x", true), std::runtime_error);
    QCOMPARE(sim.record().size(), 0);
}

// The phone refuses to start the AFC service. startService fails, and no AFC request is ever
// recorded.
void TestAfc::refusedService() {
    SimPhone sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    sim.useInThisProcess();
    QVERIFY(sim.command({{"cmd", "seed_pair"}}));
    QVERIFY(testutil::writeFile(sim.afcDir() + "/a.txt", "abc"));
    QVERIFY(sim.command({{"cmd", "refuse_service"}, {"service", "com.apple.afc"}, {"on", true}}));
    mobiledevice_afc afc(sim.udid());
    QVERIFY(!afc.startService());
    QVERIFY(!afc.isStarted());
    QVERIFY(afc.ls("/", true).isEmpty());
    QVERIFY(afc.readFileContent("/a.txt").isEmpty());
    QVERIFY(!afc.fileInfo("/a.txt").isValid());
    QVERIFY(sim.record("afc").isEmpty());

    // A phone that is not attached.
    mobiledevice_afc gone("0123456789abcdef0123456789abcdef01234567");
    QVERIFY(!gone.startService());
    QVERIFY(gone.ls("/", false).isEmpty());
}

void TestAfc::fileInfoAndListings() {
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(QDir().mkpath(p.root() + "/empty"));
    QVERIFY(p.put("/dir/one.jpg", pattern(1234)));
    QVERIFY(p.put("/dir/sub/two.txt", "two"));
    QVERIFY(p.put("/dir/Naïve ✓ name.txt", ""));
    QFile one(p.root() + "/dir/one.jpg");
    QVERIFY(one.open(QIODevice::ReadWrite));
    QVERIFY(one.setFileTime(QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC),
                            QFileDevice::FileModificationTime));
    one.close();
    // The link is named "zlink" so that it sorts after the other entries.
    QVERIFY(QFile::link(p.root() + "/dir/one.jpg", p.root() + "/dir/zlink"));

    // An empty folder.
    QVERIFY(p.afc.ls("/empty", true).isEmpty());
    // With false the listing keeps "." and ".."; with true an empty folder lists nothing.
    QCOMPARE(p.afc.ls("/empty", false), QStringList({".", ".."}));
    QVERIFY(p.afc.ls_finfo("/empty").isEmpty());

    // A missing path.
    QVERIFY(p.afc.ls("/missing", false).isEmpty());
    QVERIFY(p.afc.ls_finfo("/missing").isEmpty());
    const _AfcFileInfo missing = p.afc.fileInfo("/missing");
    QVERIFY(!missing.isValid());
    QVERIFY(missing.path.isEmpty());

    // A file.
    const _AfcFileInfo info = p.afc.fileInfo("/dir/one.jpg");
    QVERIFY(info.isValid());
    QVERIFY(info.isFile());
    QVERIFY(!info.isDir());
    QCOMPARE(info.path, QString("/dir/one.jpg"));
    QCOMPARE(info.size, qint64(1234));
    QCOMPARE(info.type, QString("S_IFREG"));
    // 1500000000 s set above, in milliseconds.
    QCOMPARE(info.mtime.toMSecsSinceEpoch(), qint64(1500000000000));

    // A listing with its records: names as the phone gives them, full paths, types.
    QCOMPARE(p.afc.ls("/dir", true), QStringList({"Naïve ✓ name.txt", "one.jpg", "sub", "zlink"}));
    // Cleared so that only the requests of ls_finfo are compared below.
    QVERIFY(p.sim.clearRecord());
    const QList<_AfcFileInfo> infos = p.afc.ls_finfo("/dir");
    QCOMPARE(infos.size(), 4);
    QCOMPARE(infos[0].path, QString("/dir/Naïve ✓ name.txt"));
    QCOMPARE(infos[0].size, qint64(0));
    QCOMPARE(infos[1].path, QString("/dir/one.jpg"));
    QVERIFY(infos[2].isDir());
    QCOMPARE(infos[2].path, QString("/dir/sub"));
    QVERIFY(infos[3].isLink());
    QVERIFY(!infos[3].isFile());
    // One listing, then one information request per entry.
    QCOMPARE(afcOps(p.sim), QStringList({"read_directory /dir", "get_file_info /dir/Naïve ✓ name.txt",
                                         "get_file_info /dir/one.jpg", "get_file_info /dir/sub",
                                         "get_file_info /dir/zlink"}));
}

void TestAfc::readAndWriteWholeFiles() {
    Phone p;
    QVERIFY(startPhone(p));
    const QByteArray block = pattern(8192);
    QVERIFY(p.put("/exact.bin", block));
    QVERIFY(p.put("/zero.bin", QByteArray()));

    // A file of exactly one block: two reads, the second empty.
    QCOMPARE(p.afc.readFileContent("/exact.bin"), block);
    // The file is exactly one block of 8192 bytes. End of file shows only as a second read that
    // returns nothing.
    QCOMPARE(transferSizes(p.sim, "file_read"), QList<int>({8192, 0}));
    QCOMPARE(p.afc.readFileContent("/zero.bin"), QByteArray());
    // A missing file gives the same empty result as an empty file.
    QVERIFY(p.afc.readFileContent("/missing.bin").isEmpty());

    // Appended to what the device already holds.
    QBuffer out;
    out.setData("head:");
    // readFileContent writes at the output device's position; with Append the content follows
    // "head:".
    out.open(QIODevice::WriteOnly | QIODevice::Append);
    p.afc.readFileContent("/exact.bin", out);
    QCOMPARE(out.data(), "head:" + block);

    // Writing: blocks of 8192 bytes, a new file, then an emptied one.
    QVERIFY(p.sim.clearRecord());
    const QByteArray big = pattern(20000);
    p.afc.writeFileContent("/written.bin", big);
    QCOMPARE(testutil::readFile(p.root() + "/written.bin"), big);
    // 20000 bytes is two full blocks of 8192 plus 20000 - 16384 = 3616.
    QCOMPARE(transferSizes(p.sim, "file_write"), QList<int>({8192, 8192, 3616}));
    // Empty content still opens the file for writing, which truncates it to 0 bytes.
    p.afc.writeFileContent("/written.bin", QByteArray());
    QVERIFY(QFileInfo::exists(p.root() + "/written.bin"));
    QCOMPARE(QFileInfo(p.root() + "/written.bin").size(), qint64(0));
    QBuffer in;
    in.setData("from a device");
    in.open(QIODevice::ReadOnly);
    p.afc.writeFileContent("/exact.bin", in);
    QCOMPARE(testutil::readFile(p.root() + "/exact.bin"), QByteArray("from a device"));
    // A folder that does not exist: the open fails and nothing is read from the input.
    QBuffer unread;
    unread.setData("never");
    unread.open(QIODevice::ReadOnly);
    p.afc.writeFileContent("/no/such/folder.bin", unread);
    // A position of 0 shows the failed open ended the call before the input was read.
    QCOMPARE(unread.pos(), qint64(0));
    QVERIFY(!QFileInfo::exists(p.root() + "/no"));
}

void TestAfc::foldersRenamesAndRemovals() {
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(p.afc.mkdir("/made"));
    QVERIFY(QFileInfo(p.root() + "/made").isDir());
    QVERIFY(p.put("/made/deep/a.txt", "a"));
    QVERIFY(p.put("/made/b.txt", "b"));
    QVERIFY(p.afc.rename("/made/b.txt", "/made/c.txt"));
    QCOMPARE(testutil::readFile(p.root() + "/made/c.txt"), QByteArray("b"));
    // The source was already renamed away, so a second rename of it fails.
    QVERIFY(!p.afc.rename("/made/b.txt", "/made/d.txt"));
    // A folder goes with everything in it.
    QVERIFY(p.afc.del("/made"));
    QVERIFY(!QFileInfo::exists(p.root() + "/made"));
    // Removing a path that is already gone fails.
    QVERIFY(!p.afc.del("/made"));
    QVERIFY(p.put("/file.txt", "x"));
    QVERIFY(p.afc.del("/file.txt"));
    QVERIFY(!QFileInfo::exists(p.root() + "/file.txt"));
}

void TestAfc::openFiles() {
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(p.put("/f.txt", "hello"));
    AfcFile closed;
    char buf[16];
    // A file that was never opened answers -1 to reads and writes and 1 to lock.
    QCOMPARE(closed.read(buf, sizeof buf), -1);
    QCOMPARE(closed.write("x", 1), -1);
    QCOMPARE(closed.lock(AFC_LOCK_EX), 1);
    closed.close();

    AfcFile f;
    QVERIFY(!p.afc.readFile("/missing.txt", f));
    QVERIFY(!p.afc.readWriteFile("/dir-that-is-missing/x.txt", f));
    QVERIFY(!f.isOpen());
    QVERIFY(p.afc.readFile("/f.txt", f));
    QVERIFY(f.isOpen());
    QCOMPARE(f.lock(AFC_LOCK_SH), 0);
    QCOMPARE(f.read(buf, sizeof buf), 5);
    QCOMPARE(QByteArray(buf, 5), QByteArray("hello"));
    // At end of file a read returns 0, not -1.
    QCOMPARE(f.read(buf, sizeof buf), 0);
    f.close();
    QVERIFY(!f.isOpen());
    QCOMPARE(f.read(buf, sizeof buf), -1);
    // A closed file opens again; read and write keeps the content.
    QVERIFY(p.afc.readWriteFile("/f.txt", f));
    // Read and write opens at the start, so "J" replaces "h" and the rest stays.
    QCOMPARE(f.write("J", 1), 1);
    f.close();
    QCOMPARE(testutil::readFile(p.root() + "/f.txt"), QByteArray("Jello"));
    // writeFile empties the file as soon as it opens it.
    QVERIFY(p.afc.writeFile("/f.txt", f));
    f.close();
    QCOMPARE(QFileInfo(p.root() + "/f.txt").size(), qint64(0));
}

void TestAfc::informationFromThePhone_data() {
    QTest::addColumn<QJsonObject>("pairs");
    QTest::addColumn<qint64>("msecs");  // -1: not checked
    QTest::addColumn<qint64>("size");   // -1: not checked
    QTest::addColumn<QString>("kind");  // "file", "dir", "link", "other"
    // 1500000000123456789 ns is above 2^53, so a double would lose digits. The expected
    // 1500000000123 ms is the exact quotient by 1000000.
    QTest::newRow("nanoseconds beyond a double")
        << QJsonObject{{"st_mtime", "1500000000123456789"}} << qint64(1500000000123) << qint64(-1) << "file";
    // 999999 ns is below one millisecond, so the time is 0 ms.
    QTest::newRow("below a millisecond")
        << QJsonObject{{"st_mtime", "999999"}} << qint64(0) << qint64(-1) << "file";
    // The type name is matched without regard to case.
    QTest::newRow("folder type in lower case")
        << QJsonObject{{"st_ifmt", "s_ifdir"}} << qint64(-1) << qint64(-1) << "dir";
    QTest::newRow("link type in mixed case")
        << QJsonObject{{"st_ifmt", "S_IfLnK"}} << qint64(-1) << qint64(-1) << "link";
    // A character device is neither a file, a folder nor a link.
    QTest::newRow("device node") << QJsonObject{{"st_ifmt", "S_IFCHR"}} << qint64(-1) << qint64(-1)
                                 << "other";
    // 5000000000 does not fit in 32 bits.
    QTest::newRow("size beyond 32 bits")
        << QJsonObject{{"st_size", "5000000000"}} << qint64(-1) << qint64(5000000000) << "file";
}

void TestAfc::informationFromThePhone() {
    QFETCH(QJsonObject, pairs);
    QFETCH(qint64, msecs);
    QFETCH(qint64, size);
    QFETCH(QString, kind);
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(p.put("/d/f.bin", "abc"));
    // afc_info replaces the listed keys of the information the phone gives for that path.
    QVERIFY(p.sim.command({{"cmd", "afc_info"}, {"path", "/d/f.bin"}, {"pairs", pairs}}));
    const _AfcFileInfo info = p.afc.fileInfo("/d/f.bin");
    QVERIFY(info.isValid());
    if (msecs >= 0) QCOMPARE(info.mtime.toMSecsSinceEpoch(), msecs);
    if (size >= 0) QCOMPARE(info.size, size);
    QCOMPARE(info.isFile(), kind == "file");
    QCOMPARE(info.isDir(), kind == "dir");
    QCOMPARE(info.isLink(), kind == "link");
    // The listing gives the same record.
    const QList<_AfcFileInfo> listed = p.afc.ls_finfo("/d");
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().type, info.type);
    QCOMPARE(listed.first().mtime, info.mtime);
}

void TestAfc::errorsFromThePhone_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::newRow("listing refused") << "read_directory"
                                     << "/d" << 10;
    QTest::newRow("information refused") << "get_file_info"
                                         << "/d/f.txt" << 8;
    QTest::newRow("folder not made") << "make_directory"
                                     << "/d/new" << 10;
    QTest::newRow("removal refused") << "remove_path_and_contents"
                                     << "/d/f.txt" << 10;
    QTest::newRow("rename refused") << "rename_path"
                                    << "/d/f.txt" << 10;
    QTest::newRow("open refused") << "file_open"
                                  << "/d/f.txt" << 10;
    QTest::newRow("read fails") << "file_read"
                                << "/d/f.txt" << 7;
    QTest::newRow("write fails") << "file_write"
                                 << "/d/w.txt" << 15;
    // A status above the codes the library knows is an error all the same.
    QTest::newRow("unknown status on information") << "get_file_info"
                                                   << "/d/f.txt" << 104;
    QTest::newRow("unknown status on listing") << "read_directory"
                                               << "/d" << 104;
    QTest::newRow("unknown status on open") << "file_open"
                                            << "/d/f.txt" << 104;
    QTest::newRow("unknown status on rename") << "rename_path"
                                              << "/d/f.txt" << 0x7fffffff;
}

void TestAfc::errorsFromThePhone() {
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(int, code);
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(p.put("/d/f.txt", "content"));
    QVERIFY(p.put("/d/g.txt", "other"));
    // afc_fault makes the phone answer op on path with code instead of doing it.
    QVERIFY(p.sim.command({{"cmd", "afc_fault"}, {"op", op}, {"path", path}, {"code", code}}));

    // Only a fault on the listing empties ls. Faults on other operations leave it intact.
    const bool listing = op == "read_directory";
    QCOMPARE(p.afc.ls("/d", false).isEmpty(), listing);
    // An entry the phone gives no information on is left out of the records.
    QStringList names;
    for (const _AfcFileInfo& info : p.afc.ls_finfo("/d")) names << QFileInfo(info.path).fileName();
    // A fault on information about f.txt leaves f.txt out, so only g.txt remains.
    QCOMPARE(names, listing                 ? QStringList()
                    : op == "get_file_info" ? QStringList({"g.txt"})
                                            : QStringList({"f.txt", "g.txt"}));
    QCOMPARE(p.afc.fileInfo("/d/f.txt").isValid(), op != "get_file_info");
    QCOMPARE(p.afc.mkdir("/d/new"), op != "make_directory");
    const bool readable = op != "file_open" && op != "file_read";
    // A failed open or read gives an empty result, not the bytes read so far.
    QCOMPARE(p.afc.readFileContent("/d/f.txt"), readable ? QByteArray("content") : QByteArray());
    AfcFile f;
    QCOMPARE(p.afc.readFile("/d/f.txt", f), op != "file_open");
    f.close();

    // Writing goes on block by block although the phone refuses each one.
    QVERIFY(p.sim.clearRecord());
    // 20000 bytes means three blocks. All three are sent even when each is refused, and the file
    // is then closed.
    p.afc.writeFileContent("/d/w.txt", QByteArray(20000, 'w'));
    QCOMPARE(transferSizes(p.sim, "file_write").size(), 3);
    QCOMPARE(p.sim.record("afc").last().value("op").toString(), QString("file_close"));
    if (op == "file_write") {
        int refused = 0;
        for (const QJsonObject& o : p.sim.record("afc"))
            if (o.value("op").toString() == "file_write" && o.contains("fault")) ++refused;
        QCOMPARE(refused, 3);
    }

    QCOMPARE(p.afc.rename("/d/f.txt", "/d/h.txt"), op != "rename_path");
    // After a successful rename the file is h.txt, so that is the path removed below.
    const QString left = op == "rename_path" ? "/d/f.txt" : "/d/h.txt";
    // In the removal row the rename has already moved f.txt to h.txt. The fault on /d/f.txt does
    // not cover h.txt, so that removal succeeds.
    QCOMPARE(p.afc.del(left), op != "remove_path_and_contents" || left != path);
}

void TestAfc::answersOnOnePath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("fault");   // the phone's answer to the request; null: its own
    QTest::addColumn<QJsonObject>("pairs");  // information the phone gives over the file's own
    QTest::addColumn<int>("status");         // -1: any code but success and "no such file"
    const QJsonValue none;
    // In the rows with none, no fault is set and the phone reports the real file.
    QTest::newRow("a file") << "/d/f.txt" << none << QJsonObject() << int(AFC_E_SUCCESS);
    QTest::newRow("no such file") << "/d/missing" << none << QJsonObject() << int(AFC_E_OBJECT_NOT_FOUND);
    QTest::newRow("refused") << "/d/f.txt" << QJsonValue(10) << QJsonObject() << int(AFC_E_PERM_DENIED);
    QTest::newRow("status the library does not know")
        << "/d/f.txt" << QJsonValue(104) << QJsonObject() << int(AFC_E_UNKNOWN_ERROR);
    // Answers the library takes for success without a record.
    QTest::newRow("status beyond 32 bits") << "/d/f.txt" << QJsonValue(4294967296.0) << QJsonObject() << -1;
    QTest::newRow("data where the status belongs") << "/d/f.txt" << QJsonValue("data") << QJsonObject() << -1;
    // Information with no st_ifmt has no type. The missing path is given just a size.
    QTest::newRow("information without a type")
        << "/d/missing" << none << QJsonObject{{"st_size", "3"}} << -1;
    // "drop" makes the phone close the connection instead of answering.
    QTest::newRow("connection gone") << "/d/f.txt" << QJsonValue("drop") << QJsonObject() << -1;
}

// Only the phone's own "no such file" says that a path is free; a refusal, an answer without a
// record and a lost connection say nothing, and none of them gives a record.
void TestAfc::answersOnOnePath() {
    QFETCH(QString, path);
    QFETCH(QJsonValue, fault);
    QFETCH(QJsonObject, pairs);
    QFETCH(int, status);
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(p.put("/d/f.txt", "content"));
    // A default-built QJsonValue is null, which is how the rows with none skip the fault.
    if (!fault.isNull())
        QVERIFY(
            p.sim.command({{"cmd", "afc_fault"}, {"op", "get_file_info"}, {"path", path}, {"code", fault}}));
    if (!pairs.isEmpty()) QVERIFY(p.sim.command({{"cmd", "afc_info"}, {"path", path}, {"pairs", pairs}}));
    _AfcFileInfo info;
    const int rc = p.afc.fileInfoStatus(path, info);
    if (status >= 0) {
        QCOMPARE(rc, status);
    } else {
        // On failure the code received is printed, to show which one came back.
        QVERIFY2(rc != AFC_E_SUCCESS && rc != AFC_E_OBJECT_NOT_FOUND, qPrintable(QString::number(rc)));
    }
    // A record is filled exactly when the status is success.
    QCOMPARE(info.isValid(), rc == AFC_E_SUCCESS);
    if (rc == AFC_E_SUCCESS) {
        QVERIFY(info.isFile());
        QCOMPARE(info.path, path);
        // 7 is the length of "content".
        QCOMPARE(info.size, qint64(7));
    }
    // The record of fileInfo agrees.
    if (fault != QJsonValue("drop")) QCOMPARE(p.afc.fileInfo(path).isValid(), rc == AFC_E_SUCCESS);
}

void TestAfc::lockStatus_data() {
    QTest::addColumn<int>("code");      // the phone's answer, -1: none set
    QTest::addColumn<int>("expected");  // what lock() gives
    QTest::newRow("granted") << -1 << int(AFC_E_SUCCESS);
    QTest::newRow("busy") << int(AFC_E_OBJECT_BUSY) << int(AFC_E_OBJECT_BUSY);
    QTest::newRow("last known code") << int(AFC_E_DIR_NOT_EMPTY) << int(AFC_E_DIR_NOT_EMPTY);
    // 27 lies between the library's known codes. 104 and 0x7fffffff lie above them.
    QTest::newRow("gap between the codes") << 27 << int(AFC_E_UNKNOWN_ERROR);
    QTest::newRow("above the known codes") << 104 << int(AFC_E_UNKNOWN_ERROR);
    QTest::newRow("largest status") << 0x7fffffff << int(AFC_E_UNKNOWN_ERROR);
}

// The lock answers the phone's status as one of the library's codes, whatever number came.
void TestAfc::lockStatus() {
    QFETCH(int, code);
    QFETCH(int, expected);
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(p.put("/f.txt", "hello"));
    if (code >= 0)
        QVERIFY(
            p.sim.command({{"cmd", "afc_fault"}, {"op", "file_lock"}, {"path", "/f.txt"}, {"code", code}}));
    AfcFile f;
    QVERIFY(p.afc.readFile("/f.txt", f));
    // The answer passes through unchanged when it is a known code. Anything else becomes
    // AFC_E_UNKNOWN_ERROR.
    QCOMPARE(f.lock(AFC_LOCK_EX), expected);
    // The file and the connection stay usable.
    char buf[16];
    // Five bytes, the length of "hello", must still come back after any lock answer.
    QCOMPARE(f.read(buf, sizeof buf), 5);
    f.close();
    QVERIFY(p.afc.fileInfo("/f.txt").isFile());
}

void TestAfc::formatAbsPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("leading slash") << "/Media/a.jpg"
                                   << "Media/a.jpg";
    // Only the first leading slash is removed.
    QTest::newRow("only one slash goes") << "//Media"
                                         << "/Media";
    QTest::newRow("relative") << "Media/a.jpg"
                              << "Media/a.jpg";
    QTest::newRow("slash alone") << "/"
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestAfc::formatAbsPath() {
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // The slot shares this name, so the global function must be qualified.
    QCOMPARE(::formatAbsPath(path), expected);
}

void TestAfc::sendFile() {
    Phone p;
    QVERIFY(startPhone(p));
    QTemporaryDir local;
    // 131073 bytes is one upload buffer of 131072 plus one byte.
    const QByteArray data = pattern(131073);
    QVERIFY(testutil::writeFile(local.filePath("big.bin"), data));
    QVERIFY(testutil::writeFile(local.filePath("empty.bin"), QByteArray()));

    // A missing device folder is made before the file is opened; one full buffer, then a byte.
    sendFile2IOS(p.afc, local.filePath("big.bin"), "/Library/Media/big.bin", false);
    QCOMPARE(testutil::readFile(p.root() + "/Library/Media/big.bin"), data);
    const QStringList ops = afcOps(p.sim);
    QVERIFY(ops.contains("make_directory /Library/Media"));
    // The folder must exist before the open creates the file in it.
    QVERIFY(ops.indexOf("make_directory /Library/Media") < ops.indexOf("file_open /Library/Media/big.bin"));
    QCOMPARE(transferSizes(p.sim, "file_write"), QList<int>({131072, 1}));
    QCOMPARE(ops.last(), QString("file_close"));

    // An empty local file: the device file is created or emptied, nothing is written.
    QVERIFY(p.sim.clearRecord());
    // Overwrite is on and the folder already exists, so it is not made again and nothing is
    // written.
    sendFile2IOS(p.afc, local.filePath("empty.bin"), "/Library/Media/big.bin", true);
    QCOMPARE(QFileInfo(p.root() + "/Library/Media/big.bin").size(), qint64(0));
    QVERIFY(transferSizes(p.sim, "file_write").isEmpty());
    QVERIFY(!afcOps(p.sim).contains("make_directory /Library/Media"));

    // Overwriting replaces a file of other content.
    QVERIFY(p.put("/Documents/ChatStorage.sqlite", "old content, longer than the new"));
    QVERIFY(testutil::writeFile(local.filePath("ChatStorage.sqlite"), "new"));
    sendFile2IOS(p.afc, local.filePath("ChatStorage.sqlite"), "/Documents/ChatStorage.sqlite", true);
    QCOMPARE(testutil::readFile(p.root() + "/Documents/ChatStorage.sqlite"), QByteArray("new"));
}

void TestAfc::sendFileSkips() {
    Phone p;
    QVERIFY(startPhone(p));
    QTemporaryDir local;
    QVERIFY(testutil::writeFile(local.filePath("a.jpg"), "local picture"));
    QVERIFY(p.put("/Library/Media/Profile/a.jpg", "the phone's own"));
    QVERIFY(p.sim.clearRecord());

    // A file already on the device counts as sent, whatever it holds.
    sendFile2IOS(p.afc, local.filePath("a.jpg"), "/Library/Media/Profile/a.jpg", false);
    QCOMPARE(testutil::readFile(p.root() + "/Library/Media/Profile/a.jpg"), QByteArray("the phone's own"));
    QCOMPARE(afcOps(p.sim), QStringList({"get_file_info /Library/Media/Profile/a.jpg"}));

    // A missing local file and an empty device path do nothing at all.
    QVERIFY(p.sim.clearRecord());
    // Neither call makes any AFC request.
    sendFile2IOS(p.afc, local.filePath("missing.jpg"), "/Library/x.jpg", true);
    sendFile2IOS(p.afc, local.filePath("a.jpg"), QString(), true);
    QVERIFY(p.sim.record("afc").isEmpty());
}

void TestAfc::sendFileErrors() {
    Phone p;
    QVERIFY(startPhone(p));
    QTemporaryDir local;
    QVERIFY(testutil::writeFile(local.filePath("a.jpg"), "a"));
    QVERIFY(QDir().mkpath(local.filePath("folder")));
    QVERIFY(QDir().mkpath(p.root() + "/Documents/taken"));

    // The device path names a folder: it cannot be opened for writing.
    try {
        // An existing folder at the device path makes the open fail with this exact message.
        sendFile2IOS(p.afc, local.filePath("a.jpg"), "/Documents/taken", true);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString("can not create /Documents/taken."));
    }
    // The local path cannot be read as a file.
    try {
        // Opening a local folder for reading fails after the device file was already opened.
        sendFile2IOS(p.afc, local.filePath("folder"), "/Documents/out.bin", true);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString("can not read %1.").arg(local.filePath("folder")));
    }
    // The device file was opened (so created) before the local one failed; it is closed.
    QVERIFY(QFileInfo(p.root() + "/Documents/out.bin").isFile());
    QCOMPARE(afcOps(p.sim).last(), QString("file_close"));
}

void TestAfc::sendFileAbs_data() {
    QTest::addColumn<QString>("rel");
    QTest::addColumn<QString>("expected");  // the file on the phone, empty: nothing sent
    QTest::newRow("media path") << "/Media/a.jpg"
                                << "/Library/Media/a.jpg";
    QTest::newRow("without slash") << "Media/b.jpg"
                                   << "/Library/Media/b.jpg";
    QTest::newRow("slash alone") << "/"
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestAfc::sendFileAbs() {
    QFETCH(QString, rel);
    QFETCH(QString, expected);
    Phone p;
    QVERIFY(startPhone(p));
    QTemporaryDir local;
    QVERIFY(testutil::writeFile(local.filePath("m.jpg"), "media"));
    // The device path is "/Library" joined to rel with one leading slash removed. "/" and "" send
    // nothing.
    sendFile2IOSAbs(p.afc, local.filePath("m.jpg"), "/Library", rel, true);
    if (expected.isEmpty()) {
        QVERIFY(p.sim.record("afc").isEmpty());
        return;
    }
    QCOMPARE(testutil::readFile(p.root() + expected), QByteArray("media"));
    // Never overwrites, whatever the last argument says.
    QVERIFY(testutil::writeFile(local.filePath("m.jpg"), "other"));
    sendFile2IOSAbs(p.afc, local.filePath("m.jpg"), "/Library", rel, true);
    QCOMPARE(testutil::readFile(p.root() + expected), QByteArray("media"));
}

void TestAfc::sendFileRefusedWrite() {
    Phone p;
    QVERIFY(startPhone(p));
    QTemporaryDir local;
    QVERIFY(testutil::writeFile(local.filePath("a.jpg"), pattern(1000)));
    // The file is 1000 bytes, so it is one write, and the phone refuses it.
    QVERIFY(
        p.sim.command({{"cmd", "afc_fault"}, {"op", "file_write"}, {"path", "/Media/a.jpg"}, {"code", 15}}));
    try {
        sendFile2IOS(p.afc, local.filePath("a.jpg"), "/Media/a.jpg", true);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString("write device file /Media/a.jpg error."));
    }
    // The device file stays as far as it came, and is closed.
    QVERIFY(QFileInfo(p.root() + "/Media/a.jpg").isFile());
    QCOMPARE(afcOps(p.sim).last(), QString("file_close"));
}

void TestAfc::sendFileWithoutClearAnswer_data() {
    QTest::addColumn<QJsonValue>("code");
    QTest::newRow("refused") << QJsonValue(10);
    QTest::newRow("status beyond 32 bits") << QJsonValue(4294967296.0);
    QTest::newRow("data where the status belongs") << QJsonValue("data");
    QTest::newRow("connection gone") << QJsonValue("drop");
}

// A file that may be there is never overwritten on a guess: without the phone's word that the
// path is free, nothing is written and the upload fails.
void TestAfc::sendFileWithoutClearAnswer() {
    QFETCH(QJsonValue, code);
    Phone p;
    QVERIFY(startPhone(p));
    QTemporaryDir local;
    QVERIFY(testutil::writeFile(local.filePath("a.jpg"), "local picture"));
    QVERIFY(p.put("/Library/Media/a.jpg", "the phone's own"));
    // Each row gives an answer that is not the phone's own "no such file": a refusal, a status too
    // large for 32 bits, data where the status belongs, or a closed connection.
    QVERIFY(p.sim.command(
        {{"cmd", "afc_fault"}, {"op", "get_file_info"}, {"path", "/Library/Media/a.jpg"}, {"code", code}}));
    try {
        sendFile2IOS(p.afc, local.filePath("a.jpg"), "/Library/Media/a.jpg", false);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QString("can not tell whether /Library/Media/a.jpg is on the phone."));
    }
    QCOMPARE(testutil::readFile(p.root() + "/Library/Media/a.jpg"), QByteArray("the phone's own"));
    // No open means nothing could have been written to the phone's file.
    for (const QJsonObject& o : p.sim.record("afc")) QVERIFY(o.value("op").toString() != "file_open");
}

// Runs the tests with a temporary HOME, the resources loaded and the server address isolated.
TLX_TEST_MAIN(TestAfc)
#include "tst_afc.moc"
