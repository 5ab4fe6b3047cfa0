// The device jobs against phones that misbehave, with the simulated iPhone: a phone that
// closes its connection at once after the last message, a phone unplugged in the middle, a
// cancel while the phone pauses or trickles its data, and who may read what a job staged.
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <csignal>

#include "common/BrokenPipe.h"
#include "common/ProgressForm.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "formrun.h"
#include "generatedbackup.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

const QString kWa = QStringLiteral("net.whatsapp.WhatsApp");
const QString kWaDomain = QStringLiteral("AppDomain-net.whatsapp.WhatsApp");

QJsonArray whatsAppOnly() {
    return QJsonArray{QJsonObject{
        {"CFBundleIdentifier", kWa},
        {"ApplicationType", "User"},
        {"Container", "/private/var/mobile/Containers/Data/Application/3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47"},
        {"GroupContainers", QJsonObject{{"group.net.whatsapp.WhatsApp.shared",
                                         "/private/var/mobile/Containers/Shared/AppGroup/"
                                         "8A4E6C12-7F3B-4D95-B1E0-2C9D5A7F3E68"}}}}};
}

bool startPhone(SimPhone& phone) {
    if (!phone.start()) {
        qWarning("%s", qPrintable(phone.errorString()));
        return false;
    }
    phone.useInThisProcess();
    return phone.command({{"cmd", "seed_pair"}}) &&
           phone.command({{"cmd", "apps"}, {"apps", whatsAppOnly()}});
}

QSharedPointer<IOSDevice> deviceOf(const SimPhone& phone) {
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = phone.udid();
    device->productVersion = "12.4.1";
    return device;
}

QString stagedFolder(const SimPhone& phone) {
    return iosbackup_temp_dir("wa").absoluteFilePath(phone.udid());
}

// The SIGPIPE disposition the program runs with. Starting the phone's process made Qt ignore
// SIGPIPE in this process; the program starts no process, so it is set back to the default and
// then set as the program's start-up sets it.
bool useProgramsSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGPIPE, &dfl, nullptr) != 0) return false;
    g_ignoreBrokenPipe();
    return true;
}

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The window's backup of WhatsApp into the staging folder "wa", or the restore of what is
// staged there with "Manifest-wa.db" as its manifest.
guitest::FormRun runJob(const QSharedPointer<IOSDevice>& device, bool restore,
                        std::function<void(ProgressForm*)> whileRunning = nullptr,
                        std::function<void(QThread&, ProgressForm&)> beforeStart = nullptr) {
    ProgressForm form(QString(), nullptr);
    guitest::FormRun r;
    {
        std::unique_ptr<QThread> job;
        if (restore) {
            auto* j =
                new IOSMobileRestoreThread(true, device, iosbackup_temp_dir("wa"), false, form, nullptr);
            j->manifestSubstitute = "Manifest-wa.db";
            job.reset(j);
        } else {
            auto* j = new IOSMobileBackupThread(true, device, false, "wa", form, nullptr);
            j->bundleIds << kWa;
            job.reset(j);
        }
        if (beforeStart) beforeStart(*job, form);
        r = guitest::runUnderForm(*job, form, std::move(whileRunning));
    }
    flushDeletes();
    return r;
}

QList<QJsonObject> events(const SimPhone& phone, const QString& event) {
    QList<QJsonObject> out;
    for (const QJsonObject& o : phone.record("mobilebackup2"))
        if (o.value("event").toString() == event) out << o;
    return out;
}

// Entries at or below folder (links not followed) whose permission bits are not 0700 for a
// folder or 0600 for anything else, as "path mode".
QStringList notPrivate(const QString& folder) {
    QStringList wrong;
    QStringList paths{folder};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) paths << it.next();
    for (const QString& p : paths) {
        struct stat st;
        if (lstat(QFile::encodeName(p).constData(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if ((st.st_mode & 07777) != want)
            wrong << QStringLiteral("%1 %2").arg(p).arg(uint(st.st_mode & 07777), 4, 8, QLatin1Char('0'));
    }
    return wrong;
}

// Makes a tree readable by everyone again (folders 0755, files 0644), as an older run left it.
void makeOpen(const QString& folder) {
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList paths{folder};
    while (it.hasNext()) paths << it.next();
    for (const QString& p : paths) {
        struct stat st;
        if (lstat(QFile::encodeName(p).constData(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        chmod(QFile::encodeName(p).constData(), S_ISDIR(st.st_mode) ? 0755 : 0644);
    }
}

}  // namespace

class TestDevicePeers : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    int m_next = 0;

    QString newFolder() { return m_tmp.filePath(QString("d%1").arg(++m_next)); }

private slots:
    void initTestCase();
    void cleanup();
    void phoneClosesAtOnce_data();
    void phoneClosesAtOnce();
    void unplugged_data();
    void unplugged();
    void cancelGivesWindowBack_data();
    void cancelGivesWindowBack();
    void stagedPrivate_data();
    void stagedPrivate();
};

void TestDevicePeers::initTestCase() {
    QVERIFY(m_tmp.isValid());
    // Files and folders made without a mode of their own would be readable by everyone.
    umask(022);
}

void TestDevicePeers::cleanup() {
    iosbackup_clear_temp(QString());
}

void TestDevicePeers::phoneClosesAtOnce_data() {
    QTest::addColumn<bool>("restore");
    QTest::addColumn<QString>("closeAfter");
    QTest::newRow("backup, closed after the host's disconnect") << false << "disconnect";
    QTest::newRow("backup, closed after the final message") << false << "final";
    QTest::newRow("restore, closed after the final message") << true << "final";
    QTest::newRow("restore, closed after the host's disconnect") << true << "disconnect";
}

void TestDevicePeers::phoneClosesAtOnce() {
    QFETCH(bool, restore);
    QFETCH(QString, closeAfter);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    if (restore) {
        const guitest::FormRun staged = runJob(device, false);
        QCOMPARE(staged.result, 1);
        QVERIFY(QFile::copy(stagedFolder(phone) + "/Manifest.db", stagedFolder(phone) + "/Manifest-wa.db"));
    }
    QVERIFY(useProgramsSigpipe());
    // The phone is told through its own key, as every command may name it.
    QVERIFY(phone.command({{"cmd", "backup"}, {"phone", phone.udid()}, {"close_after", closeAfter}}));

    // The host's clean-up writes to the closed connection, earlier or later in the race: each
    // run ends normally, and this process lives on.
    const int runs = 10;
    for (int i = 0; i < runs; ++i) {
        QVERIFY(phone.clearRecord());
        const guitest::FormRun r = runJob(device, restore);
        QVERIFY2(r.boxes.isEmpty(), qPrintable(r.boxes.join("\n")));
        QCOMPARE(r.result, 1);
        QVERIFY(!r.cancel);
        QTRY_VERIFY_WITH_TIMEOUT(!events(phone, "dropped").isEmpty(), 10000);
        const QString reason = events(phone, "dropped").first().value("reason").toString();
        QVERIFY2(reason.contains(closeAfter == "final" ? "final message" : "DLMessageDisconnect"),
                 qPrintable(reason));
    }
}

void TestDevicePeers::unplugged_data() {
    QTest::addColumn<bool>("restore");
    QTest::newRow("during the attach's backup") << false;
    QTest::newRow("during the transfer's restore") << true;
}

void TestDevicePeers::unplugged() {
    QFETCH(bool, restore);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    if (restore) {
        QCOMPARE(runJob(device, false).result, 1);
        QVERIFY(QFile::copy(stagedFolder(phone) + "/Manifest.db", stagedFolder(phone) + "/Manifest-wa.db"));
    }
    QVERIFY(useProgramsSigpipe());
    QVERIFY(phone.command({{"cmd", "backup"}, {"detach_in", restore ? "download" : "upload"}}));
    const int runs = 4;
    for (int i = 0; i < runs; ++i) {
        QVERIFY(phone.command({{"cmd", "attach"}}));
        const guitest::FormRun r = runJob(device, restore);
        QCOMPARE(r.result, 0);
        QCOMPARE(r.boxes.size(), 1);
        QVERIFY(!r.boxes[0].isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!events(phone, "dropped").isEmpty(), 10000);
        QCOMPARE(events(phone, "dropped").last().value("reason").toString(), QString("unplugged"));
        QVERIFY(phone.clearRecord());
    }
}

void TestDevicePeers::cancelGivesWindowBack_data() {
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<QString>("slowEvent");  // what the phone records at each slow step
    QTest::newRow("phone pausing 20 s between blocks") << QJsonObject{{"block_delay_ms", 20000}} << "pause";
    QTest::newRow("phone trickling a byte every 15 s")
        << QJsonObject{{"trickle_ms", 15000}, {"trickle_bytes", 4}} << "trickle";
}

void TestDevicePeers::cancelGivesWindowBack() {
    QFETCH(QJsonObject, behaviour);
    QFETCH(QString, slowEvent);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    const QString big = newFolder() + ".bin";
    QVERIFY(testutil::writeFile(big, QByteArray(8 * 32768, 'b')));
    GeneratedBackup bk;
    QVERIFY(bk.generate(
        newFolder(),
        QJsonObject{
            {"list", "db"},
            {"files",
             QJsonArray{QJsonObject{{"domain", kWaDomain}, {"path", "Documents/a.txt"}, {"content", "first"}},
                        QJsonObject{
                            {"domain", kWaDomain}, {"path", "Documents/big.bin"}, {"content_file", big}}}}}));
    QJsonObject cmd = behaviour;
    cmd.insert("cmd", "backup");
    cmd.insert("content", bk.folder);
    QVERIFY(phone.command(cmd));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);

    // A timer of the window's, ticking every 100 ms. After the cancel it must tick on before
    // the phone takes its next slow step, and the largest gap between ticks is the time the
    // window was frozen.
    QTimer tick;
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticksAfterCancel = -1;  // -1 until the cancel
    int slowStepsAtCancel = 0;
    int slowStepsAtThirdTick = -1;
    bool modalWhileWindingDown = true;
    QPointer<QThread> worker;
    QPointer<ProgressForm> dialog;
    connect(&tick, &QTimer::timeout, this, [&] {
        if (ticksAfterCancel < 0) return;
        longestGap = qMax(longestGap, sinceTick.restart());
        if (++ticksAfterCancel == 3) slowStepsAtThirdTick = events(phone, slowEvent).size();
        // While the cancelled job winds down nothing else can start: its dialog is modal.
        if (worker && worker->isRunning() && QApplication::activeModalWidget() != dialog.data())
            modalWhileWindingDown = false;
    });
    tick.start(100);

    QElapsedTimer sinceCancel;
    const guitest::FormRun r = runJob(
        device, false,
        [&](ProgressForm* form) {
            const bool slow = QTest::qWaitFor([&] { return !events(phone, slowEvent).isEmpty(); }, 30000);
            if (!slow) qWarning("the phone took no slow step");
            connect(form, &ProgressForm::userCancel, this, [&] {
                slowStepsAtCancel = events(phone, slowEvent).size();
                ticksAfterCancel = 0;
                sinceTick.start();
                sinceCancel.start();
            });
            form->findChild<QPushButton*>("btnCancel")->click();
        },
        [&](QThread& job, ProgressForm& form) {
            worker = &job;
            dialog = &form;
        });
    const qint64 untilEnded = sinceCancel.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(ticksAfterCancel >= 3, 10000);
    tick.stop();
    qInfo("after Cancel: the window was frozen for at most %.1f s; the job ended %.1f s after it",
          double(longestGap) / 1000.0, double(untilEnded) / 1000.0);

    QCOMPARE(r.result, 0);
    QVERIFY(r.cancel);
    // Only the cancel question: no success box, no error.
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY(!r.boxes[0].contains("error", Qt::CaseInsensitive));
    // The window came back before the phone took its next slow step.
    QCOMPARE(slowStepsAtThirdTick, slowStepsAtCancel);
    QVERIFY(modalWhileWindingDown);
    // The job ended by itself, without a final message from the phone, and the staging folder
    // is left as a cancel leaves it.
    QVERIFY(events(phone, "final").isEmpty());
    QVERIFY(QFileInfo(stagedFolder(phone) + "/dname.sqlite").isFile());
    QVERIFY(!QFileInfo::exists(stagedFolder(phone) + "/Status.plist"));
}

void TestDevicePeers::stagedPrivate_data() {
    QTest::addColumn<QString>("after");
    QTest::newRow("a backup") << "backup";
    QTest::newRow("a restore") << "restore";
    QTest::newRow("a backup reusing an older run's folder") << "reuse";
}

void TestDevicePeers::stagedPrivate() {
    QFETCH(QString, after);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    const QString top = iosbackup_temp_dir(QString()).absolutePath();
    const QString staged = stagedFolder(phone);

    QCOMPARE(runJob(device, false).result, 1);
    if (after == "restore") {
        // What a transfer writes into the staged backup before the restore: its pruned manifest
        // and merged files in a new folder, with the modes the process would give them.
        QVERIFY(QFile::copy(staged + "/Manifest.db", staged + "/Manifest-wa.db"));
        QVERIFY(testutil::writeFile(staged + "/fe/fe00000000000000000000000000000000000000", "merged"));
        makeOpen(staged);
        QCOMPARE(runJob(device, true).result, 1);
    } else if (after == "reuse") {
        const QString marker = staged + "/marker-of-the-older-run";
        QVERIFY(testutil::writeFile(marker, "kept"));
        makeOpen(top);
        QCOMPARE(runJob(device, false).result, 1);
        // The staged backup was reused (updated), not made anew.
        QVERIFY(QFileInfo(marker).isFile());
    }
    QCOMPARE(notPrivate(top), QStringList());
}

TLX_TEST_MAIN(TestDevicePeers)
#include "tst_devicepeers.moc"
