// Device events as Qt signals, against the simulated iPhone.
#include <QDir>
#include <QDirIterator>
#include <QJsonObject>
#include <QThread>
#include <QtTest>

#include <usbmuxd.h>

#include "device/MobiledeviceSubscribe.h"
#include "simphone/simphone.h"
#include "testutil.h"

// Records the signals as the GUI thread receives them.
struct Received {
    // Kept in arrival order, so the tests compare the exact sequence.
    QStringList events;  // "new:<udid>" or "kick:<udid>"
    // Read when each lambda runs rather than when the signal was emitted.
    QList<int> counts;   // the device count when each arrived
    // Cleared as soon as any lambda runs outside the application's main thread.
    bool allInGuiThread = true;

    // Because the context object lives in the GUI thread, Qt queues signals emitted from the event
    // thread and runs the lambdas there; sub must outlive the connections, since the lambdas use
    // it.
    void connectTo(MobiledeviceSubscribe& sub, QObject* context) {
        QObject::connect(&sub, &MobiledeviceSubscribe::newDevice, context,
                         [this, &sub](const QString& udid) { note("new:" + udid, sub); });
        QObject::connect(&sub, &MobiledeviceSubscribe::kickDevice, context,
                         [this, &sub](const QString& udid) { note("kick:" + udid, sub); });
    }
    void note(const QString& e, MobiledeviceSubscribe& sub) {
        events << e;
        // deviceCount is atomic and is read here at delivery time.
        counts << sub.deviceCount.load();
        if (QThread::currentThread() != qApp->thread()) allInGuiThread = false;
    }
    // qWait processes events, which is what lets the queued signals arrive; it gives up after 60 s
    // and reports whether at least n events came.
    bool waitFor(int n) {
        QElapsedTimer t;
        t.start();
        while (events.size() < n && t.elapsed() < 60000) QTest::qWait(20);
        return events.size() >= n;
    }
};

// Lists every file and directory below dir recursively, hidden ones included, sorted so two
// listings compare regardless of traversal order.
static QStringList filesBelow(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    out.sort();
    return out;
}

class TestDeviceSubscribe : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The event thread waits for a socket by polling, not by watching /var/run.
        libusbmuxd_set_use_inotify(0);
    }
    void attachDetachAttach();
    void ignoredEvents();
    void craftedUdidIsIgnored();
    void stopEndsTheEvents();
};

// The phone is started and set up for this process before the subscription starts; the inner block
// destroys sub, and the listener count afterwards shows the destructor closed the listen
// connection.
void TestDeviceSubscribe::attachDetachAttach() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QObject context;
    Received got;
    {
        MobiledeviceSubscribe sub;
        got.connectTo(sub, &context);
        QVERIFY(sub.start());
        QVERIFY(got.waitFor(1));
        QCOMPARE(got.events, QStringList{"new:" + phone.udid()});
        QCOMPARE(sub.deviceCount.load(), 1);

        QVERIFY(phone.command({{"cmd", "detach"}}));
        QVERIFY(got.waitFor(2));
        QCOMPARE(sub.deviceCount.load(), 0);
        QVERIFY(phone.command({{"cmd", "attach"}}));
        QVERIFY(got.waitFor(3));
        QCOMPARE(sub.deviceCount.load(), 1);
    }
    QCOMPARE(got.events, (QStringList{"new:" + phone.udid(), "kick:" + phone.udid(), "new:" + phone.udid()}));
    // The counts 1, 0, 1 show the device count changes before each signal is delivered.
    QCOMPARE(got.counts, (QList<int>{1, 0, 1}));
    QVERIFY(got.allInGuiThread);
    // Unsubscribed: the listen connection is gone.
    QTRY_COMPARE_WITH_TIMEOUT(phone.control({{"cmd", "listeners"}}).value("count").toInt(), 0, 60000);
}

// After the first event, a network attach and a pairing event must raise no signal and leave the
// count alone; the extra 100 ms wait gives any late signal time to show up before the comparison.
void TestDeviceSubscribe::ignoredEvents() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QObject context;
    Received got;
    MobiledeviceSubscribe sub;
    got.connectTo(sub, &context);
    QVERIFY(sub.start());
    QVERIFY(got.waitFor(1));
    // A phone on the network and a pairing event: nothing. The detach that follows is the
    // next signal, so both were seen and ignored.
    QVERIFY(phone.command({{"cmd", "network_attach"}, {"udid", "0123456789abcdef0123456789abcdef01234567"}}));
    QVERIFY(phone.command({{"cmd", "paired_event"}}));
    QVERIFY(phone.command({{"cmd", "detach"}}));
    QVERIFY(got.waitFor(2));
    QTest::qWait(100);
    QCOMPARE(got.events, (QStringList{"new:" + phone.udid(), "kick:" + phone.udid()}));
    QCOMPARE(got.counts, (QList<int>{1, 0}));
    QCOMPARE(sub.deviceCount.load(), 0);
}

// The listing of the temporary home taken before and after must be equal, so a udid shaped like a
// relative path must not lead to any file being made; ignoreMessage also fails the test if that
// warning is never logged.
void TestDeviceSubscribe::craftedUdidIsIgnored() {
    const QStringList before = filesBelow(testutil::tempHome());
    SimPhone phone("../../x");
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QObject context;
    Received got;
    MobiledeviceSubscribe sub;
    got.connectTo(sub, &context);
    QTest::ignoreMessage(QtWarningMsg,
                         "MobiledeviceSubscribe: ignoring a device whose udid is not a device udid: ../../x");
    QVERIFY(sub.start());
    // Waiting until the subscription is registered as a listener makes sure the following
    // usb_attach reaches it.
    QTRY_COMPARE_WITH_TIMEOUT(phone.control({{"cmd", "listeners"}}).value("count").toInt(), 1, 60000);
    // A second phone with a device udid shows that the first event was handled.
    const QString other = "0123456789abcdef0123456789abcdef01234567";
    QVERIFY(phone.command({{"cmd", "usb_attach"}, {"udid", other}}));
    QVERIFY(got.waitFor(1));
    QTest::qWait(100);
    QCOMPARE(got.events, QStringList{"new:" + other});
    QCOMPARE(sub.deviceCount.load(), 1);
    QCOMPARE(filesBelow(testutil::tempHome()), before);
}

// After stop() returns 0, a detach raises no signal and the count stays 1; the following start()
// must reset the count, so the re-attached phone brings it to 1 rather than 2.
void TestDeviceSubscribe::stopEndsTheEvents() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QObject context;
    Received got;
    MobiledeviceSubscribe sub;
    got.connectTo(sub, &context);
    QVERIFY(sub.start());
    QVERIFY(got.waitFor(1));
    QCOMPARE(sub.stop(), 0);
    QVERIFY(phone.command({{"cmd", "detach"}}));
    QTest::qWait(200);
    QCOMPARE(got.events.size(), 1);
    QCOMPARE(sub.deviceCount.load(), 1);
    // A new start() counts from 0 again.
    QVERIFY(phone.command({{"cmd", "attach"}}));
    QVERIFY(sub.start());
    QVERIFY(got.waitFor(2));
    QCOMPARE(got.counts.last(), 1);
}

TLX_TEST_MAIN(TestDeviceSubscribe)
#include "tst_devicesubscribe.moc"
