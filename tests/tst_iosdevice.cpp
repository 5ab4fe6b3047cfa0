// The iPhone record: its cache folders in the data folder and its version numbers.
#include <QApplication>
#include <QDir>
#include <QtTest>

#include "common/DataFolder.h"
#include "device/IOSDevice.h"
#include "testutil.h"

class TestIOSDevice : public QObject {
    Q_OBJECT
private slots:
    void folders_data();
    void folders();
    void whatsAppRootIsNotCreated();
    void cacheDirKeepsWhatIsThere();
    void versionList_data();
    void versionList();
};

namespace {

// Removes "." and ".." segments and doubled slashes, so the comparison does not depend on how the
// device joins its paths.
QString clean(const QString& path) {
    return QDir::cleanPath(path);
}

}  // namespace

void TestIOSDevice::folders_data() {
    QTest::addColumn<QString>("udid");
    // A leading slash is dropped, so an absolute udid nests below the cache folder.
    QTest::addColumn<QString>("relative");  // below the cache folder, cleaned
    QTest::newRow("device id") << "00008030-001A2B3C4D5E6F70"
                               << "00008030-001A2B3C4D5E6F70";
    QTest::newRow("virtual iPhone: whole path nests") << "/Users/x/virtual_ios/Old phone"
                                                      << "Users/x/virtual_ios/Old phone";
    QTest::newRow("temporary record") << "virtual_0123abcd"
                                      << "virtual_0123abcd";
    // ".." segments are dropped rather than resolved. "/a/../../../b/./c" keeps a, b and c, giving
    // "a/b/c", so the result never leaves the cache folder.
    QTest::newRow("dot-dot stays inside") << "../../escape"
                                          << "escape";
    QTest::newRow("dot-dot in a path stays inside") << "/a/../../../b/./c"
                                                    << "a/b/c";
}

void TestIOSDevice::folders() {
    QFETCH(QString, udid);
    QFETCH(QString, relative);
    IOSDevice device;
    device.udid = udid;
    const QString data = g_dataSaveDir().absolutePath();

    const QDir cache = device.cacheDir();
    QCOMPARE(clean(cache.absolutePath()), data + "/ios_cache/" + relative);
    // cacheDir and staticCacheDir create their folders, as these checks require.
    QVERIFY(cache.exists());

    const QDir saved = device.staticCacheDir();
    QCOMPARE(clean(saved.absolutePath()), data + "/ios_static_cache/" + relative);
    QVERIFY(saved.exists());

    QCOMPARE(clean(device.whatsAppRootDir().absolutePath()),
             data + "/ios_cache/" + relative + "/net.whatsapp.WhatsApp");
    // No dot-dot row may create anything beside the cache folders in the data folder.
    QVERIFY(!QFileInfo::exists(data + "/escape"));
}

// whatsAppRootDir creates the device's cache folder on the way but leaves the WhatsApp folder
// below it uncreated.
void TestIOSDevice::whatsAppRootIsNotCreated() {
    IOSDevice device;
    device.udid = "fresh-device";
    const QString cache = g_dataSaveDir().absoluteFilePath("ios_cache/fresh-device");
    QVERIFY(!QFileInfo::exists(cache));
    const QDir root = device.whatsAppRootDir();
    QVERIFY(QFileInfo(cache).isDir());
    QVERIFY(!root.exists());
}

// A second call to cacheDir returns the same folder and keeps the files already written there.
void TestIOSDevice::cacheDirKeepsWhatIsThere() {
    IOSDevice device;
    device.udid = "kept-device";
    const QDir first = device.cacheDir();
    QVERIFY(testutil::writeFile(first.absoluteFilePath("net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite"),
                                "x"));
    const QDir second = device.cacheDir();
    QCOMPARE(second.absolutePath(), first.absolutePath());
    QCOMPARE(
        testutil::readFile(second.absoluteFilePath("net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite")),
        QByteArray("x"));
}

void TestIOSDevice::versionList_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QList<int>>("numbers");
    QTest::newRow("three parts") << "12.4.1" << QList<int>{12, 4, 1};
    QTest::newRow("two parts") << "10.3" << QList<int>{10, 3};
    // Parts without digits are skipped rather than counted as 0: "8.a.3" gives 8 and 3.
    QTest::newRow("letters skipped") << "8.a.3" << QList<int>{8, 3};
    QTest::newRow("empty") << "" << QList<int>{};
    QTest::newRow("words between numbers skipped") << "17.0 beta 2" << QList<int>{17, 0, 2};
}

void TestIOSDevice::versionList() {
    QFETCH(QString, version);
    QFETCH(QList<int>, numbers);
    IOSDevice device;
    device.productVersion = version;
    QCOMPARE(device.versionList(), numbers);
}

TLX_TEST_MAIN(TestIOSDevice)
#include "tst_iosdevice.moc"
