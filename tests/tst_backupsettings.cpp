// The phone's backup settings checked before a transfer, against the simulated iPhone.
#include <QJsonObject>
#include <QMessageBox>
#include <QtTest>

#include "common/tipsutil.h"
#include "device/IOSDevice.h"
#include "simphone/simphone.h"
#include "testutil.h"

// The exact box text expected for the iCloud refusal: the message, two line breaks and a picture
// from the resources.
static const char* const kICloud =
    "Failed to transfer data to device. Please turn off iCloud backup on your iPhone to try again."
    "<br/><br/><img src=\":res/close_icloudbk.jpg\"/>";
// The encryption refusal in the same shape, with its own picture.
static const char* const kEncrypt =
    "Failed to transfer data to device. Your iTunes backup is encrypted. Please run iTunes on computer and "
    "then "
    "uncheck \"Encrypt iPhone backup\" option to try again.<br/><br/><img "
    "src=\":res/close_itunesbkenc.jpg\"/>";

// Records the boxes shown instead of running them.
struct Boxes {
    QStringList texts;
    QList<QMessageBox::Icon> icons;
    MessageBoxHook before;
    Boxes() {
        // The hook replaces showing the box. It records the text and icon, then returns Ok so the
        // caller goes on as if the user had clicked it.
        before = g_setMessageBoxHook([this](QMessageBox& box) {
            texts << box.text();
            icons << box.icon();
            return int(QMessageBox::Ok);
        });
    }
    // Restores the hook that was set before, so a Boxes may live inside another hook's scope.
    ~Boxes() { g_setMessageBoxHook(before); }
};

class TestBackupSettings : public QObject {
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void unreadablePhoneAllows();
    void picturesExist();
};

// iCloud is checked first, and a refusal there stops before encryption, so at most one box
// appears. An own text replaces the default message, but the picture is still appended. An
// encryption-only test ignores iCloud being on, and with no test the transfer is allowed even with
// both settings on.
void TestBackupSettings::check_data() {
    QTest::addColumn<bool>("cloud");
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("checkICloud");
    QTest::addColumn<bool>("checkEncrypt");
    QTest::addColumn<QString>("iCloudText");
    QTest::addColumn<QString>("encryptText");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("box");

    QTest::newRow("iCloud on") << true << false << true << false << ""
                               << "" << false << kICloud;
    QTest::newRow("iCloud and encryption on: one box") << true << true << true << false << ""
                                                       << "" << false << kICloud;
    QTest::newRow("both tests, both on: the iCloud box only") << true << true << true << true << ""
                                                              << "" << false << kICloud;
    QTest::newRow("own iCloud text")
        << true << false << true << false << "Switch <b>iCloud</b> off."
        << "" << false << "Switch <b>iCloud</b> off.<br/><br/><img src=\":res/close_icloudbk.jpg\"/>";
    QTest::newRow("encryption test, iCloud on") << true << false << false << true << ""
                                                << "" << true << "";
    QTest::newRow("encryption on") << false << true << false << true << ""
                                   << "" << false << kEncrypt;
    QTest::newRow("both tests, encryption on") << false << true << true << true << ""
                                               << "" << false << kEncrypt;
    QTest::newRow("own encryption text")
        << false << true << true << true << ""
        << "Decrypt first." << false << "Decrypt first.<br/><br/><img src=\":res/close_itunesbkenc.jpg\"/>";
    QTest::newRow("both off") << false << false << true << true << ""
                              << "" << true << "";
    QTest::newRow("no test") << true << true << false << false << ""
                             << "" << true << "";
}

void TestBackupSettings::check() {
    QFETCH(bool, cloud);
    QFETCH(bool, encrypt);
    QFETCH(bool, checkICloud);
    QFETCH(bool, checkEncrypt);
    QFETCH(QString, iCloudText);
    QFETCH(QString, encryptText);
    QFETCH(bool, allowed);
    QFETCH(QString, box);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    // Values are read only from a paired phone; unreadablePhoneAllows shows an unpaired phone is
    // not read.
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    const QString domain = "com.apple.mobile.backup";
    QVERIFY(phone.command(
        {{"cmd", "set_value"}, {"domain", domain}, {"key", "CloudBackupEnabled"}, {"value", cloud}}));
    QVERIFY(phone.command(
        {{"cmd", "set_value"}, {"domain", domain}, {"key", "WillEncrypt"}, {"value", encrypt}}));

    IOSDevice device;
    // The device finds the simulated phone by its id.
    device.udid = phone.udid();
    // Created before the check so every box shown during it is recorded.
    Boxes boxes;
    QCOMPARE(device.checkiTunesBackupSettings(checkICloud, checkEncrypt, iCloudText, encryptText), allowed);
    QCOMPARE(boxes.texts, box.isEmpty() ? QStringList() : QStringList{box});
    if (!box.isEmpty()) QCOMPARE(boxes.icons.first(), QMessageBox::Warning);
    // The domain is read whatever the tests are.
    bool read = false;
    for (const QJsonObject& r : phone.lockdownRequests("GetValue"))
        if (r.value("args").toObject().value("Domain").toString() == domain) read = true;
    QVERIFY(read);
}

// Each way the settings cannot be read allows the transfer without a box. Only the fault-free
// read, with iCloud on, refuses, and only that one shows a box.
void TestBackupSettings::unreadablePhoneAllows() {
    IOSDevice device;
    Boxes boxes;
    {
        SimPhone phone;
        QVERIFY2(phone.start(), qPrintable(phone.errorString()));
        phone.useInThisProcess();
        device.udid = phone.udid();
        QVERIFY(phone.command({{"cmd", "set_value"},
                               {"domain", "com.apple.mobile.backup"},
                               {"key", "CloudBackupEnabled"},
                               {"value", true}}));
        // Not paired: nothing is read and nothing is paired.
        QVERIFY(device.checkiTunesBackupSettings(true, true, QString(), QString()));
        // The check must not try to pair by itself.
        QVERIFY(phone.lockdownRequests("Pair").isEmpty());
        // A domain that is no dictionary.
        QVERIFY(phone.command({{"cmd", "seed_pair"}}));
        QVERIFY(phone.command({{"cmd", "lockdown_fault"}, {"request", "GetValue"}, {"fault", "not_dict"}}));
        QVERIFY(device.checkiTunesBackupSettings(true, true, QString(), QString()));
        // An empty fault clears the earlier one, so the next read gets the real dictionary.
        QVERIFY(phone.command({{"cmd", "lockdown_fault"}, {"request", "GetValue"}, {"fault", ""}}));
        // Only iCloud is tested here, so the single box is the iCloud one.
        QVERIFY(!device.checkiTunesBackupSettings(true, false, QString(), QString()));
        QCOMPARE(boxes.texts.size(), 1);
    }
    // The phone is gone.
    QVERIFY(device.checkiTunesBackupSettings(true, true, QString(), QString()));
    QCOMPARE(boxes.texts.size(), 1);
}

// Both pictures named in the box texts must load from the resources and be wider than 100 pixels.
void TestBackupSettings::picturesExist() {
    for (const char* name : {":res/close_icloudbk.jpg", ":res/close_itunesbkenc.jpg"}) {
        QImage img(name);
        QVERIFY2(!img.isNull(), name);
        QVERIFY(img.width() > 100);
    }
}

TLX_TEST_MAIN(TestBackupSettings)
#include "tst_backupsettings.moc"
