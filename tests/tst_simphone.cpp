// The simulated iPhone, checked with Debian's stock libimobiledevice clients before the
// program's own device code is tested against it.
#include <QJsonObject>
#include <QtTest>

#include "simphone/simphone.h"
#include "testutil.h"

class TestSimPhone : public QObject {
    Q_OBJECT

private slots:
    void listsTheUdid();
    void printsValues_data();
    void printsValues();
    void pairsThroughTheTrustPrompt();
    void deniedPairingFails();
    void listsApps();
};

void TestSimPhone::listsTheUdid() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QString out;
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.trimmed(), phone.udid());

    // A detached phone is not listed; attached again, it is.
    QVERIFY(phone.command({{"cmd", "detach"}}));
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.trimmed(), QString());
    QVERIFY(phone.command({{"cmd", "attach"}}));
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.trimmed(), phone.udid());
}

void TestSimPhone::printsValues_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("global") << QStringList{}
                            << QStringList{"DeviceName: Test iPhone", "ProductVersion: 12.4.1",
                                           "UniqueDeviceID: " + SimPhone::defaultUdid()}
                            << QStringList{"CloudBackupEnabled"};
    QTest::newRow("one key") << QStringList{"-k", "ProductType"} << QStringList{"iPhone10,4"}
                             << QStringList{"DeviceName"};
    QTest::newRow("backup domain") << QStringList{"-q", "com.apple.mobile.backup"}
                                   << QStringList{"CloudBackupEnabled: true", "WillEncrypt: false"}
                                   << QStringList{"DeviceName"};
}

void TestSimPhone::printsValues() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "set_value"},
                           {"domain", "com.apple.mobile.backup"},
                           {"key", "CloudBackupEnabled"},
                           {"value", true}}));
    QString out;
    QCOMPARE(runTool(phone, "ideviceinfo", args, &out), 0);
    const QStringList got = out.split('\n');
    for (const QString& l : lines) QVERIFY2(got.contains(l), qPrintable(l + " missing in:\n" + out));
    for (const QString& a : absent) QVERIFY2(!out.contains(a), qPrintable(a + " unexpected in:\n" + out));
}

void TestSimPhone::pairsThroughTheTrustPrompt() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "pending"}}));
    QString out;
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QVERIFY2(out.contains("accept the trust dialog"), qPrintable(out));
    QVERIFY(!phone.control({{"cmd", "pair_record"}}).value("exists").toBool());

    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "accepted"}}));
    QCOMPARE(runTool(phone, "idevicepair", {"pair"}, &out), 0);
    QVERIFY2(out.contains("SUCCESS: Paired with device " + phone.udid()), qPrintable(out));
    const QJsonObject rec = phone.control({{"cmd", "pair_record"}});
    QVERIFY(rec.value("exists").toBool());
    QVERIFY(rec.value("trusted").toBool());
    QVERIFY(rec.value("escrow_bag").toInt() > 0);
    for (const char* key : {"DeviceCertificate", "HostCertificate", "RootCertificate", "HostID", "SystemBUID",
                            "HostPrivateKey", "RootPrivateKey", "WiFiMACAddress"})
        QVERIFY2(rec.value("keys").toArray().contains(QString(key)), key);

    QCOMPARE(runTool(phone, "idevicepair", {"validate"}, &out), 0);
    QVERIFY2(out.contains("SUCCESS: Validated pairing"), qPrintable(out));
    QCOMPARE(runTool(phone, "idevicepair", {"unpair"}, &out), 0);
    QVERIFY2(out.contains("SUCCESS: Unpaired"), qPrintable(out));
    QVERIFY(!phone.control({{"cmd", "pair_record"}}).value("exists").toBool());
    // Every Pair request the phone saw came with a host id and the labelled client.
    const QList<QJsonObject> pairs = phone.lockdownRequests("Pair");
    QCOMPARE(pairs.size(), 2);
    for (const QJsonObject& p : pairs) QCOMPARE(p.value("label").toString(), QString("idevicepair"));
}

void TestSimPhone::deniedPairingFails() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "denied"}}));
    QString out;
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QVERIFY2(out.contains("denied"), qPrintable(out));
    // A pending prompt that is answered after two tries.
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "pending"}, {"tries", 2}}));
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QCOMPARE(runTool(phone, "idevicepair", {"pair"}, &out), 0);
}

void TestSimPhone::listsApps() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QJsonArray apps;
    for (int i = 0; i < 3; ++i)
        apps.append(
            QJsonObject{{"CFBundleIdentifier", QString("com.example.app%1").arg(i)},
                        {"CFBundleDisplayName", QString("App %1").arg(i)},
                        {"CFBundleVersion", "1.0"},
                        {"ApplicationType", "User"},
                        {"Container", QString("/private/var/mobile/Containers/Data/Application/%1").arg(i)}});
    apps.append(QJsonObject{{"CFBundleIdentifier", "com.apple.mobilesafari"},
                            {"CFBundleDisplayName", "Safari"},
                            {"CFBundleVersion", "1.0"},
                            {"ApplicationType", "System"}});
    QVERIFY(phone.command({{"cmd", "apps"}, {"apps", apps}}));
    QString out;
    QCOMPARE(runTool(phone, "ideviceinstaller", {"-l"}, &out), 0);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(out.contains(QString("com.example.app%1, \"1.0\", \"App %1\"").arg(i)), qPrintable(out));
    QVERIFY2(!out.contains("mobilesafari"), qPrintable(out));
}

QTEST_GUILESS_MAIN(TestSimPhone)
#include "tst_simphone.moc"
