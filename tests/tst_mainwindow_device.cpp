// The main window with the device events of a simulated iPhone: an iPhone attached at
// start keeps the no-device tip away.
#include <QFrame>
#include <QtTest>

#include <usbmuxd.h>

#include "app/MainWindow.h"
#include "common/tipsutil.h"
#include "simphone/simphone.h"
#include "testutil.h"

class TestMainWindowDevice : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The event thread waits for a socket by polling, not by watching /var/run.
        libusbmuxd_set_use_inotify(0);
    }
    void attachedIPhoneKeepsTheTipAway();
};

void TestMainWindowDevice::attachedIPhoneKeepsTheTipAway() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    // Trusted already: the window's attach of the phone runs without the Trust prompt.
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QStringList boxes;
    g_setMessageBoxHook([&](QMessageBox& box) {
        boxes << box.text();
        return int(QMessageBox::Ok);
    });
    {
        MainWindow w(nullptr);
        w.show();
        // The window listens for device events from its start.
        QTRY_COMPARE_WITH_TIMEOUT(phone.control({{"cmd", "listeners"}}).value("count").toInt(), 1, 60000);
        QTest::qWait(10500);
        QVERIFY2(!boxes.join(" | ").contains("Failed to Detect"), qPrintable(boxes.join(" | ")));
        QVERIFY(!w.findChild<QFrame*>("noPhoneTip"));
        // Pulled out later: the tip does not come afterwards either.
        QVERIFY(phone.command({{"cmd", "detach"}}));
        QTest::qWait(1000);
        QVERIFY(!w.findChild<QFrame*>("noPhoneTip"));
    }
    g_setMessageBoxHook({});
    QVERIFY2(!boxes.join(" | ").contains("Failed to Detect"), qPrintable(boxes.join(" | ")));
    // The window's end ends the subscription.
    QTRY_COMPARE_WITH_TIMEOUT(phone.control({{"cmd", "listeners"}}).value("count").toInt(), 0, 60000);
}

TLX_TEST_MAIN(TestMainWindowDevice)
#include "tst_mainwindow_device.moc"
