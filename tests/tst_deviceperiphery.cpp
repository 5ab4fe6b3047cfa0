// The rest of the device layer: the sync client (up to what the simulated iPhone serves),
// the library start-up hook, the working device set and the program folder copy.
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "device/CopyUWPItunesThread.h"
#include "device/WorkingDeviceSet.h"
#include "device/mobiledevice_loader.h"
#include "device/mobiledevice_sync.h"
#include "guitest.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

QString thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Runs the copy thread under its form as a window function would; the form's result.
int runCopy(const QString& source, bool clearFirst, QStringList* boxes = nullptr) {
    guitest::BoxRecorder recorder;
    ProgressForm form(QString(), nullptr);
    CopyUWPItunesThread thread(source, clearFirst, form, nullptr);
    thread.start();
    const int result = form.exec();
    form.waitForThread(thread, true);
    if (boxes) *boxes = recorder.texts;
    return result;
}

QStringList treeOf(const QString& folder) {
    QStringList all;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) all << QDir(folder).relativeFilePath(it.next());
    all.sort();
    return all;
}

}  // namespace

class TestDevicePeriphery : public QObject {
    Q_OBJECT

private slots:
    void syncWithoutRun();
    void syncStartFailures();
    void syncTetheredSwitch();
    void loaderStartUp();
    void workingDeviceLockers();
    void workingDeviceSetFromThreads();
    void copyFolderTree();
    void copyEdgeSources();
    void copyFailure();
};

void TestDevicePeriphery::syncWithoutRun() {
    mobiledevice_sync_client none;
    QVERIFY(!none.client);
    PlistCFType entities = PlistCFType::createCFString("kept");
    PlistCFType actions = PlistCFType::createCFString("kept too");
    QCOMPARE(
        thrownBy([&] {
            mobiledevice_sync_start_recv_all_records_throw(none);
            QVERIFY(!mobiledevice_sync_record_next_throw(none, entities, &actions));
            QVERIFY(!mobiledevice_sync_record_next_throw(none, entities, nullptr));
            mobiledevice_sync_start_send_to_device_throw(none);
            QVERIFY(mobiledevice_sync_send_throw(none, PlistCFType::createCFDictionary(), true, PlistCFType())
                        .isNull());
            mobiledevice_sync_send_finish_throw(none);
        }),
        QString());
    QCOMPARE(entities.CFStringQString(), QString("kept"));
    QCOMPARE(actions.CFStringQString(), QString("kept too"));
    // The direction call of a client that does not exist is refused by the library.
    QCOMPARE(mobilesync_ready_to_send_changes_from_computer_nocheck(nullptr), MOBILESYNC_E_INVALID_ARG);
}

void TestDevicePeriphery::syncStartFailures() {
    const _mobiledevice_sync_ctx ctx("com.apple.Contacts", "device-anchor", "computer-anchor");
    QCOMPARE(ctx.dataClass, QString("com.apple.Contacts"));
    QCOMPARE(ctx.deviceAnchor, QString("device-anchor"));
    QCOMPARE(ctx.computerAnchor, QString("computer-anchor"));
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));

    // No phone has this udid.
    mobiledevice_sync_client absent;
    QCOMPARE(thrownBy([&] {
                 mobiledevice_sync_start_throw("0123456789abcdef0123456789abcdef01234567", ctx, absent);
             }),
             QString("mobiledevice_sync_start_throw: open device failed. return %1.")
                 .arg(int(IDEVICE_E_NO_DEVICE)));
    QVERIFY(!absent.client);

    // The phone serves no sync service: the start is refused.
    mobiledevice_sync_client refused;
    QCOMPARE(thrownBy([&] { mobiledevice_sync_start_throw(phone.udid(), ctx, refused); }),
             QString("mobiledevice_sync_start_throw: start service failed. return %1.")
                 .arg(int(MOBILESYNC_E_UNKNOWN_ERROR)));
    QVERIFY(!refused.client);
    bool asked = false;
    for (const QJsonObject& o : phone.lockdownRequests("StartService")) {
        QCOMPARE(o.value("label").toString(), QString("TAMBERLINOX"));
        asked = asked || o.value("args").toObject().value("Service").toString() == "com.apple.mobilesync";
    }
    QVERIFY(asked);
}

void TestDevicePeriphery::syncTetheredSwitch() {
    QVERIFY(!mobiledevice_sync_set_tethered_throw("0123456789abcdef0123456789abcdef01234567",
                                                  "com.apple.Contacts", true));
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QVERIFY(phone.clearRecord());
    QVERIFY(mobiledevice_sync_set_tethered_throw(phone.udid(), "com.apple.Contacts", true));
    QStringList order;
    for (const QJsonObject& o : phone.record("lockdown")) order << o.value("request").toString();
    QVERIFY(order.contains("StartSession"));
    QVERIFY(order.indexOf("StartSession") < order.indexOf("SetValue"));
    const QList<QJsonObject> sets = phone.lockdownRequests("SetValue");
    QCOMPARE(sets.size(), 1);
    const QJsonObject args = sets.first().value("args").toObject();
    QCOMPARE(args.value("Domain").toString(), QString("com.apple.mobile.tethered_sync"));
    QCOMPARE(args.value("Key").toString(), QString("com.apple.Contacts"));
    QCOMPARE(args.value("Value").toObject(), QJsonObject({{"DisableTethered", true}}));
    QCOMPARE(sets.first().value("label").toString(), QString("TAMBERLINOX"));

    QVERIFY(mobiledevice_sync_set_tethered_throw(phone.udid(), "com.apple.Contacts", false));
    QCOMPARE(phone.lockdownRequests("SetValue").last().value("args").toObject().value("Value").toObject(),
             QJsonObject({{"DisableTethered", false}}));
}

void TestDevicePeriphery::loaderStartUp() {
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString());
    {
        guitest::BoxRecorder boxes;
        QCOMPARE(mobiledevice_init(), 1);
        QVERIFY(boxes.texts.isEmpty());
    }
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString());
    QString error = "untouched";
    QStringList list{"a"};
    QCOMPARE(mobiledevice_loader_ini(error, "/opt/iTunes", list), 1);
    QCOMPARE(error, QString("untouched"));
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString("/opt/iTunes"));
    QCOMPARE(mobiledevice_loader_ini(error, "/other", list), 1);
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString("/other"));

    QProcessEnvironment env;
    env.insert("X", "1");
    const QString folder = mobiledevice_exe32_path(QString(), env);
    QVERIFY(folder.endsWith("AppleMobileDeviceHelper.app/Contents/Resources/"));
    QCOMPARE(mobiledevice_exe32_path("helper", env), folder + "helper");
    QCOMPARE(env.value("X"), QString("1"));
    QCOMPARE(env.keys().size(), 1);
}

void TestDevicePeriphery::workingDeviceLockers() {
    WorkingDeviceSet* set = WorkingDeviceSet::instance();
    QCOMPARE(WorkingDeviceSet::instance(), set);
    QVERIFY(!set->contains("phone"));
    QVERIFY(!set->get("phone").isValid());
    {
        WorkingDeviceLocker first("phone", 1);
        QCOMPARE(set->get("phone").toInt(), 1);
        {
            WorkingDeviceLocker second("phone", QString("two"));
            QCOMPARE(set->get("phone").toString(), QString("two"));
            QVERIFY(set->contains("phone"));
        }
        // The second locker took the key with it although the first still lives.
        QVERIFY(!set->contains("phone"));
        QVERIFY(!set->get("phone").isValid());
        set->set("other", 5);
        set->remove("absent");
    }
    QVERIFY(!set->contains("phone"));
    QCOMPARE(set->get("other").toInt(), 5);
    set->remove("other");
    QVERIFY(!set->contains("other"));
}

void TestDevicePeriphery::workingDeviceSetFromThreads() {
    // First calls of instance() race from many threads and all get one table; the
    // operations themselves run concurrently without losing entries.
    std::atomic<bool> go{false};
    QList<QThread*> threads;
    QVector<WorkingDeviceSet*> seen(8, nullptr);
    QVector<int> held(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads << QThread::create([&, i] {
            while (!go) {
            }
            seen[i] = WorkingDeviceSet::instance();
            for (int k = 0; k < 200; ++k) {
                const QString key = QStringLiteral("t%1-%2").arg(i).arg(k);
                WorkingDeviceLocker lock(key, k);
                if (seen[i]->contains(key)) ++held[i];
            }
            seen[i]->set(QStringLiteral("t%1").arg(i), i);
        });
        threads.last()->start();
    }
    go = true;
    for (QThread* t : threads) {
        QVERIFY(t->wait(30000));
        delete t;
    }
    for (int i = 0; i < 8; ++i) {
        QCOMPARE(seen[i], WorkingDeviceSet::instance());
        QCOMPARE(held[i], 200);
        QCOMPARE(WorkingDeviceSet::instance()->get(QStringLiteral("t%1").arg(i)).toInt(), i);
        WorkingDeviceSet::instance()->remove(QStringLiteral("t%1").arg(i));
    }
}

void TestDevicePeriphery::copyFolderTree() {
    QTemporaryDir src;
    const QString source = src.filePath("iTunes");
    QVERIFY(testutil::writeFile(source + "/iTunes.exe", "exe"));
    QVERIFY(testutil::writeFile(source + "/Resources/a.dll", QByteArray(100000, 'a')));
    QVERIFY(testutil::writeFile(source + "/Resources/deep/b.dat", "b"));
    const QString root = testutil::tempHome() + "/tamberlinox_itunes";
    const QDir save = CopyUWPItunesThread::uwpItunesSaveDir(source);
    QCOMPARE(QDir::cleanPath(save.absolutePath()), root + "/iTunes");
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(save));

    QCOMPARE(runCopy(source, true), 1);
    QCOMPARE(treeOf(root + "/iTunes"),
             QStringList({"Resources", "Resources/a.dll", "Resources/deep", "Resources/deep/b.dat",
                          "__CopyUWPItunesThread", "iTunes.exe"}));
    QCOMPARE(testutil::readFile(root + "/iTunes/Resources/a.dll"), QByteArray(100000, 'a'));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(save));

    // A second run without clearing keeps what is there, copies nothing and marks again.
    QVERIFY(testutil::writeFile(root + "/iTunes/iTunes.exe", "changed in the copy"));
    QVERIFY(QFile::remove(root + "/iTunes/__CopyUWPItunesThread"));
    QCOMPARE(runCopy(source, false), 1);
    QCOMPARE(testutil::readFile(root + "/iTunes/iTunes.exe"), QByteArray("changed in the copy"));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(save));

    // Clearing first removes the whole copy root, then copies again.
    QVERIFY(testutil::writeFile(root + "/stale/file", "x"));
    QCOMPARE(runCopy(source, true), 1);
    QVERIFY(!QFileInfo::exists(root + "/stale"));
    QCOMPARE(testutil::readFile(root + "/iTunes/iTunes.exe"), QByteArray("exe"));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(save));
}

void TestDevicePeriphery::copyEdgeSources() {
    const QString root = testutil::tempHome() + "/tamberlinox_itunes";
    QTemporaryDir src;
    // An empty folder: success, but no save folder and so no marker.
    QVERIFY(QDir().mkpath(src.filePath("Empty")));
    QCOMPARE(runCopy(src.filePath("Empty"), true), 1);
    QVERIFY(!QFileInfo::exists(root + "/Empty"));
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(
        CopyUWPItunesThread::uwpItunesSaveDir(src.filePath("Empty"))));

    // A single file lands in the copy root; its marker has no folder to go to.
    QVERIFY(testutil::writeFile(src.filePath("single.bin"), "one"));
    QCOMPARE(runCopy(src.filePath("single.bin"), true), 1);
    QCOMPARE(testutil::readFile(root + "/single.bin"), QByteArray("one"));
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(
        CopyUWPItunesThread::uwpItunesSaveDir(src.filePath("single.bin"))));

    // A missing source copies nothing and reports success.
    QCOMPARE(runCopy(src.filePath("missing"), true), 1);
    QCOMPARE(treeOf(root), QStringList());
    // A source ending in "/" names the copy root itself.
    QCOMPARE(
        QDir::cleanPath(CopyUWPItunesThread::uwpItunesSaveDir(src.filePath("Empty") + "/").absolutePath()),
        root);
}

void TestDevicePeriphery::copyFailure() {
    QTemporaryDir src;
    const QString source = src.filePath("iTunes");
    QVERIFY(testutil::writeFile(source + "/a.txt", "a"));
    const QString root = testutil::tempHome() + "/tamberlinox_itunes";
    // The target of one file is taken by a folder of the same name's path: its parent is
    // a file, so the copy into it fails.
    QVERIFY(testutil::writeFile(source + "/sub/b.txt", "b"));
    g_delDirCascade(root);
    QVERIFY(testutil::writeFile(root + "/iTunes/sub", "a file where the folder belongs"));
    QStringList boxes;
    QCOMPARE(runCopy(source, false, &boxes), 0);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains("Can not copy iTunes files. "), qPrintable(boxes.first()));
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(CopyUWPItunesThread::uwpItunesSaveDir(source)));
}

TLX_TEST_MAIN(TestDevicePeriphery)
#include "tst_deviceperiphery.moc"
