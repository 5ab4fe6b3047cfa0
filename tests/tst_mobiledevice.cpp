// Device connections, pairing and lockdown values, against the simulated iPhone.
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include "device/mobiledevice.h"
#include "simphone/simphone.h"
#include "testutil.h"

// What helps on this system when pairing fails, then the failure's detail.
static const char* const kLaunch =
    "Please make sure the usbmuxd service is running (for example \"sudo systemctl start usbmuxd\"), "
    "connect your iPhone with its USB cable, unlock it and tap \"Trust\" when it asks whether to trust "
    "this computer, then re-connect your iPhone."
    "<br/><br/>Error detail: ";

// Counts the usbmuxd Connect messages the simulated phone recorded with PortNumber 32498. The
// tests treat that count as the number of lockdown connections a call opened, so zero means no
// connection was even tried.
static int lockdownConnections(const SimPhone& phone) {
    int n = 0;
    for (const QJsonObject& o : phone.record("usbmuxd"))
        if (o.value("message").toString() == "Connect" &&
            o.value("args").toObject().value("PortNumber").toInt() == 32498)
            ++n;
    return n;
}

// Every slot starts its own SimPhone and calls useInThisProcess() before any mobiledevice call.
// The checks then read only what that phone recorded for the test's own calls.
class TestMobileDevice : public QObject {
    Q_OBJECT

private:
    // Every lockdown request the phone saw carries the program's label.
    static void verifyLabels(const SimPhone& phone) {
        const QList<QJsonObject> all = phone.record("lockdown");
        // An empty record fails as well, so a test cannot pass this check when no lockdown request
        // was sent at all.
        QVERIFY(!all.isEmpty());
        for (const QJsonObject& o : all)
            QVERIFY2(o.value("label").toString() == "TAMBERLINOX", qPrintable(o.value("request").toString()));
    }

private slots:
    void deviceUdids_data();
    void deviceUdids();
    void pairRefused_data();
    void pairRefused();
    void pairAfterTheTrustPromptIsAccepted();
    void pairAlreadyPaired();
    void pairAfterTheRecordWasRevoked();
    void pairWithoutDevice_data();
    void pairWithoutDevice();
    void infoValues();
    void infoWithoutPairRecord();
    void infoOnBadAnswers_data();
    void infoOnBadAnswers();
    void phoneVanishes_data();
    void phoneVanishes();
    void setValue();
    void openDevice();
};

// Accepted shapes are 40 hex digits in either case, or 8 hex digits, a dash and 16 hex digits.
// Rejected near misses are one digit short or long, a non-hex letter, a dash shifted by one place,
// path pieces such as "../" or "/", a trailing line feed, and the empty string.
void TestMobileDevice::deviceUdids_data() {
    QTest::addColumn<QString>("udid");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("40 hex") << "0123456789abcdef0123456789ABCDEF01234567" << true;
    QTest::newRow("8-16 hex") << "00008020-001A2B3C4D5E6F70" << true;
    QTest::newRow("39 hex") << "0123456789abcdef0123456789abcdef0123456" << false;
    QTest::newRow("41 hex") << "0123456789abcdef0123456789abcdef012345678" << false;
    QTest::newRow("not hex") << "0123456789abcdef0123456789abcdef0123456g" << false;
    QTest::newRow("dash misplaced") << "000080200-01A2B3C4D5E6F70" << false;
    QTest::newRow("parent folders") << "../../.." << false;
    QTest::newRow("slash inside") << "00008020/001A2B3C4D5E6F70" << false;
    QTest::newRow("line feed after") << "00008020-001A2B3C4D5E6F70\n" << false;
    QTest::newRow("empty") << "" << false;
}

void TestMobileDevice::deviceUdids() {
    QFETCH(QString, udid);
    QFETCH(bool, accepted);
    // The check works on the string alone, so no simulated phone is started for these rows.
    QCOMPARE(mobiledevice_isDeviceUdid(udid), accepted);
}

// mode is the trust answer the simulated phone gives. tries is how many pair() calls one object
// makes; three for the pending prompt show that repeated attempts keep failing the same way.
void TestMobileDevice::pairRefused_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("tries");
    QTest::newRow("trust prompt pending") << "pending" << 3;
    QTest::newRow("pairing denied") << "denied" << 1;
}

void TestMobileDevice::pairRefused() {
    QFETCH(QString, mode);
    QFETCH(int, tries);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", mode}}));
    mobiledevice_pair p(phone.udid());
    // The error is exactly kLaunch with no detail after it, and it stays the same text on every
    // retry instead of piling up.
    for (int i = 0; i < tries; ++i) {
        QVERIFY(!p.pair());
        QCOMPARE(p.error, QString(kLaunch));
    }
    // A refused pairing leaves no pair record on the phone. A Pair request was still sent, and no
    // session was started.
    QVERIFY(!phone.control({{"cmd", "pair_record"}}).value("exists").toBool());
    QVERIFY(!phone.lockdownRequests("Pair").isEmpty());
    QVERIFY(phone.lockdownRequests("StartSession").isEmpty());
    verifyLabels(phone);
}

void TestMobileDevice::pairAfterTheTrustPromptIsAccepted() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "pending"}}));
    mobiledevice_pair p(phone.udid());
    // The first attempt meets the pending prompt and fails. The same object then succeeds once the
    // prompt is accepted, so a failed pair() does not spoil the object for later calls.
    QVERIFY(!p.pair());
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "accepted"}}));
    QVERIFY(p.pair());
    const QJsonObject rec = phone.control({{"cmd", "pair_record"}});
    // The stored record is trusted and reports a positive escrow_bag value.
    QVERIFY(rec.value("exists").toBool());
    QVERIFY(rec.value("trusted").toBool());
    QVERIFY(rec.value("escrow_bag").toInt() > 0);
    // Paired now: the next pair() only makes a session.
    QVERIFY(phone.clearRecord());
    QVERIFY(p.pair());
    QVERIFY(phone.lockdownRequests("Pair").isEmpty());
    QCOMPARE(phone.lockdownRequests("StartSession").size(), 1);
    verifyLabels(phone);
}

// With a seeded pair record, pair() succeeds with an empty error. It uses exactly one lockdown
// connection and one StartSession, and sends no Pair request.
void TestMobileDevice::pairAlreadyPaired() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    mobiledevice_pair p(phone.udid());
    QVERIFY(p.pair());
    QCOMPARE(p.error, QString());
    QCOMPARE(lockdownConnections(phone), 1);
    QVERIFY(phone.lockdownRequests("Pair").isEmpty());
    QCOMPARE(phone.lockdownRequests("StartSession").size(), 1);
}

void TestMobileDevice::pairAfterTheRecordWasRevoked() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    // The seeded host_id is kept so the test can show later that the new record belongs to a
    // different host.
    const QString oldHost = phone.control({{"cmd", "seed_pair"}}).value("host_id").toString();
    QVERIFY(phone.command({{"cmd", "forget_hosts"}}));
    mobiledevice_pair p(phone.udid());
    // After forget_hosts the phone no longer trusts the seeded record. pair() must pair anew,
    // sending exactly one Pair and leaving a trusted record with a new host_id.
    QVERIFY(p.pair());
    const QJsonObject rec = phone.control({{"cmd", "pair_record"}});
    QVERIFY(rec.value("trusted").toBool());
    QVERIFY(rec.value("host_id").toString() != oldHost);
    QCOMPARE(phone.lockdownRequests("Pair").size(), 1);
}

// detached marks the row where the simulated phone is present and then detached. The other rows
// name a well-formed UDID that no phone has, and a string that is no UDID at all.
void TestMobileDevice::pairWithoutDevice_data() {
    QTest::addColumn<QString>("udid");
    QTest::addColumn<bool>("detached");
    QTest::newRow("udid of no phone") << "0123456789abcdef0123456789abcdef01234567" << false;
    QTest::newRow("phone detached") << SimPhone::defaultUdid() << true;
    QTest::newRow("not a device udid") << "../../x" << false;
}

void TestMobileDevice::pairWithoutDevice() {
    QFETCH(QString, udid);
    QFETCH(bool, detached);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    if (detached) QVERIFY(phone.command({{"cmd", "detach"}}));
    mobiledevice_pair p(udid);
    QVERIFY(!p.pair());
    // A missing device gives kLaunch followed by the detail "No device found.".
    QCOMPARE(p.error, QString(kLaunch) + "No device found.");
    // A second failure keeps one launch text and one detail.
    QVERIFY(!p.pair());
    QCOMPARE(p.error, QString(kLaunch) + "No device found.");
    // No lockdown connection is made in any row. For a string that fails
    // mobiledevice_isDeviceUdid, usbmuxd is not contacted at all, so the UDID check comes before
    // any device lookup.
    QCOMPARE(lockdownConnections(phone), 0);
    if (!mobiledevice_isDeviceUdid(udid)) QVERIFY(phone.record("usbmuxd").isEmpty());
}

void TestMobileDevice::infoValues() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QVERIFY(phone.command({{"cmd", "set_value"},
                           {"domain", "com.apple.mobile.backup"},
                           {"key", "CloudBackupEnabled"},
                           {"value", true}}));
    QVERIFY(phone.command(
        {{"cmd", "set_value"}, {"domain", ""}, {"key", "DeviceName"}, {"value", "Anna's iPhone"}}));

    // An empty domain and an empty key ask for the whole global domain as one dictionary.
    const PlistCFType all = mobiledevice_info(phone.udid(), QString(), QString());
    // Read after the connection is gone.
    QVERIFY(all.isCFDictionary());
    QCOMPARE(all.get("DeviceName").CFStringQString(), QString("Anna's iPhone"));
    // The values not set above come from the simulated phone's own defaults.
    QCOMPARE(all.get("MobileSubscriberCountryCode").CFStringQString(), QString("262"));
    QCOMPARE(all.get("ProductVersion").CFStringQString(), QString("12.4.1"));
    QCOMPARE(all.get("ProductType").CFStringQString(), QString("iPhone10,4"));
    QCOMPARE(all.get("UniqueDeviceID").CFStringQString(), phone.udid());
    // CloudBackupEnabled was set in the backup domain only, so the global answer does not contain
    // it.
    QVERIFY(all.get("CloudBackupEnabled").isNull());

    const PlistCFType backup = mobiledevice_info(phone.udid(), "com.apple.mobile.backup", QString());
    QVERIFY(backup.isCFDictionary());
    // The backup domain holds two keys: the one set above and WillEncrypt. Both are read with
    // fallbacks opposite to the expected values, so a missing key would fail the comparison.
    QCOMPARE(backup.dict_size(), 2);
    QCOMPARE(backup.get("CloudBackupEnabled").CFNumberBool(false), true);
    QCOMPARE(backup.get("WillEncrypt").CFNumberBool(true), false);

    // A key with no domain returns the bare value, not a dictionary holding it.
    const PlistCFType one = mobiledevice_info(phone.udid(), QString(), "ProductType");
    QCOMPARE(one.CFStringQString(), QString("iPhone10,4"));
    // An unknown key, or an unknown domain, gives a null value.
    QVERIFY(mobiledevice_info(phone.udid(), QString(), "NoSuchKey").isNull());
    QVERIFY(mobiledevice_info(phone.udid(), "com.example.nosuchdomain", QString()).isNull());

    // The global domain is asked without Domain and Key; the backup domain with its name.
    const QList<QJsonObject> gets = phone.lockdownRequests("GetValue");
    bool sawWhole = false, sawDomain = false;
    for (const QJsonObject& g : gets) {
        const QJsonObject a = g.value("args").toObject();
        if (a.isEmpty()) sawWhole = true;
        if (a.value("Domain").toString() == "com.apple.mobile.backup" && !a.contains("Key")) sawDomain = true;
    }
    QVERIFY(sawWhole);
    QVERIFY(sawDomain);
    // Reading with a seeded record never leads to a Pair request.
    QVERIFY(phone.lockdownRequests("Pair").isEmpty());
    verifyLabels(phone);
}

void TestMobileDevice::infoWithoutPairRecord() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    // Without a pair record, both reading and writing fail. Neither sends Pair or SetValue, and
    // neither creates a record, so these calls never pair on their own.
    QVERIFY(mobiledevice_info(phone.udid(), QString(), QString()).isNull());
    QVERIFY(!mobiledevice_set(phone.udid(), "com.apple.mobile.backup", "WillEncrypt",
                              PlistCFType::createCFBoolean(true)));
    QVERIFY(phone.lockdownRequests("Pair").isEmpty());
    QVERIFY(phone.lockdownRequests("SetValue").isEmpty());
    QVERIFY(!phone.control({{"cmd", "pair_record"}}).value("exists").toBool());

    // A record the phone no longer trusts: the session is refused, still no pairing.
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QVERIFY(phone.command({{"cmd", "forget_hosts"}}));
    QVERIFY(mobiledevice_info(phone.udid(), QString(), QString()).isNull());
    QVERIFY(!phone.lockdownRequests("StartSession").isEmpty());
    QVERIFY(phone.lockdownRequests("Pair").isEmpty());
}

// fault names how the simulated phone spoils its GetValue answer. dictionary says whether
// mobiledevice_info still returns a dictionary.
void TestMobileDevice::infoOnBadAnswers_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("dictionary");
    QTest::newRow("connection closed in the answer") << "close" << false;
    QTest::newRow("answer is no dictionary") << "not_dict" << false;
    QTest::newRow("numbers where strings are due") << "wrong_types" << true;
}

void TestMobileDevice::infoOnBadAnswers() {
    QFETCH(QString, fault);
    QFETCH(bool, dictionary);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QVERIFY(phone.command({{"cmd", "lockdown_fault"}, {"request", "GetValue"}, {"fault", fault}}));
    // The read must end within 20 seconds, so a broken answer may not leave the call waiting.
    QElapsedTimer t;
    t.start();
    // Only the read of the whole domain is hit: the handshake asks for one key, which
    // the library only logs when it fails.
    const PlistCFType all = mobiledevice_info(phone.udid(), QString(), QString());
    QVERIFY(t.elapsed() < 20000);
    QCOMPARE(all.isCFDictionary(), dictionary);
    // In the wrong_types row the dictionary comes back as the phone sent it. DeviceName holds the
    // number 11, so reading it as a string gives an empty string, while reading it as a number
    // gives 11.
    QCOMPARE(all.get("DeviceName").CFStringQString(), QString());
    if (dictionary) QCOMPARE(all.get("DeviceName").CFNumberInt(-1), 11);
}

// request names the lockdown request at which the phone detaches. paired seeds a record first,
// because a StartSession is only sent when a record exists.
void TestMobileDevice::phoneVanishes_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("paired");
    QTest::newRow("at the type query") << "QueryType" << false;
    QTest::newRow("at a value") << "GetValue" << false;
    QTest::newRow("at the pairing request") << "Pair" << false;
    QTest::newRow("at the session") << "StartSession" << true;
}

void TestMobileDevice::phoneVanishes() {
    QFETCH(QString, request);
    QFETCH(bool, paired);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    if (paired) QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QVERIFY(phone.command({{"cmd", "lockdown_fault"}, {"request", request}, {"fault", "detach"}}));
    QElapsedTimer t;
    t.start();
    mobiledevice_pair p(phone.udid());
    // After the detach, pair, info and set all fail. The pair error starts with kLaunch, whatever
    // detail follows it.
    QVERIFY(!p.pair());
    QVERIFY2(p.error.startsWith(kLaunch), qPrintable(p.error));
    QVERIFY(!phone.record("detached").isEmpty());
    QVERIFY(mobiledevice_info(phone.udid(), QString(), QString()).isNull());
    QVERIFY(!mobiledevice_set(phone.udid(), QString(), "DeviceName", PlistCFType::createCFString("x")));
    // The three calls together must finish in under 30 seconds, so none of them waits long on the
    // vanished phone.
    QVERIFY(t.elapsed() < 30000);
}

void TestMobileDevice::setValue() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    const PlistCFType value = PlistCFType::createCFBoolean(true);

    // mobiledevice_set fails for a null iDevice, for one not yet connected, and for one that has
    // only had newDevice() called. None of the three opens a lockdown connection.
    QVERIFY(
        !mobiledevice_set(static_cast<iDevice*>(nullptr), "com.apple.mobile.backup", "WillEncrypt", value));
    iDevice unconnected(phone.udid());
    QVERIFY(!mobiledevice_set(&unconnected, "com.apple.mobile.backup", "WillEncrypt", value));
    QVERIFY(unconnected.newDevice() == IDEVICE_E_SUCCESS);
    QVERIFY(!mobiledevice_set(&unconnected, "com.apple.mobile.backup", "WillEncrypt", value));
    QCOMPARE(lockdownConnections(phone), 0);

    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    // With a record, writing by UDID sends exactly one SetValue carrying Domain, Key and Value,
    // and the phone then holds the new value.
    QVERIFY(mobiledevice_set(phone.udid(), "com.apple.mobile.backup", "WillEncrypt", value));
    QCOMPARE(value.CFNumberBool(false), true);  // the caller's value is untouched
    const QList<QJsonObject> sets = phone.lockdownRequests("SetValue");
    QCOMPARE(sets.size(), 1);
    const QJsonObject a = sets.first().value("args").toObject();
    QCOMPARE(a.value("Domain").toString(), QString("com.apple.mobile.backup"));
    QCOMPARE(a.value("Key").toString(), QString("WillEncrypt"));
    QCOMPARE(a.value("Value").toBool(), true);
    QCOMPARE(
        phone.control({{"cmd", "get_value"}, {"domain", "com.apple.mobile.backup"}, {"key", "WillEncrypt"}})
            .value("value")
            .toBool(),
        true);

    // The form on an open device: an empty domain, null or "", is the global one and both
    // the write and the read send no Domain.
    iDevice dev(phone.udid());
    QVERIFY(dev.open());
    QVERIFY(mobiledevice_set(&dev, QString(), "DeviceName", PlistCFType::createCFString("Renamed")));
    QCOMPARE(mobiledevice_info(&dev, QString(), "DeviceName").CFStringQString(), QString("Renamed"));
    QVERIFY(mobiledevice_set(&dev, QString(""), "DeviceName", PlistCFType::createCFString("Again")));
    QCOMPARE(mobiledevice_info(&dev, QString(""), "DeviceName").CFStringQString(), QString("Again"));
    for (const char* request : {"SetValue", "GetValue"}) {
        const QList<QJsonObject> asked = phone.lockdownRequests(request);
        QVERIFY(asked.size() >= 2);
        // Only the last two requests of each kind come from the calls on the open device. The loop
        // checks that neither of them carries a Domain.
        for (int i = asked.size() - 2; i < asked.size(); ++i)
            QVERIFY2(!asked[i].value("args").toObject().contains("Domain"), request);
    }
    verifyLabels(phone);
}

void TestMobileDevice::openDevice() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    {
        // open() on a paired phone fills both device and client. The scope ends this object before
        // the next cases run.
        iDevice dev(phone.udid());
        QVERIFY(dev.open());
        QVERIFY(dev.device);
        QVERIFY(dev.client);
    }
    // For a well-formed UDID that no phone has, open() fails and client stays null.
    iDevice gone("0123456789abcdef0123456789abcdef01234567");
    QVERIFY(!gone.open());
    QVERIFY(!gone.client);
    // A path-like string is refused at newDevice() with IDEVICE_E_NO_DEVICE, and no device handle
    // is set.
    iDevice crafted("../../..");
    QVERIFY(crafted.newDevice() == IDEVICE_E_NO_DEVICE);
    QVERIFY(!crafted.device);
    // A plain connection works without a session.
    iDevice plain(phone.udid());
    QVERIFY(plain.newDevice() == IDEVICE_E_SUCCESS);
    QVERIFY(plain.lockdown() == LOCKDOWN_E_SUCCESS);
    // The read works on a client made by newDevice() and lockdown(), even though open() was never
    // called.
    QCOMPARE(mobiledevice_info(&plain, QString(), "ProductVersion").CFStringQString(), QString("12.4.1"));
}

TLX_TEST_MAIN(TestMobileDevice)
#include "tst_mobiledevice.moc"
