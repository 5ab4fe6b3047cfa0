// Cancel and the phone's connection: which sockets a cancel may break, a phone whose cancelled
// conversation still waits on it when the next one starts, and the program's end while such a
// conversation waits.
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "common/ProgressForm.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/LateDeviceRuns.h"
#include "device/MuxSocket.h"
#include "device/backup2tool.h"
#include "formrun.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

const char kChildArgument[] = "--late-run-at-exit";
const QString kWaitingText =
    QStringLiteral("Your iPhone is still ending the work that was cancelled. Please wait...");

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A listening UNIX socket at path; -1 when it could not be made.
int listenUnix(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.constData(), sizeof(a.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

int connectUnix(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.constData(), sizeof(a.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A listening loopback TCP socket; its port in *port.
int listenTcp(quint16* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connectInet(quint16 port, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Sets or clears USBMUXD_SOCKET_ADDRESS for its lifetime.
class MuxAddressScope {
public:
    explicit MuxAddressScope(const QByteArray& value)
        : m_had(qEnvironmentVariableIsSet("USBMUXD_SOCKET_ADDRESS")),
          m_old(qgetenv("USBMUXD_SOCKET_ADDRESS")) {
        qputenv("USBMUXD_SOCKET_ADDRESS", value);
    }
    ~MuxAddressScope() {
        if (m_had)
            qputenv("USBMUXD_SOCKET_ADDRESS", m_old);
        else
            qunsetenv("USBMUXD_SOCKET_ADDRESS");
    }

private:
    const bool m_had;
    const QByteArray m_old;
};

QList<QJsonObject> events(const SimPhone& phone, const QString& event) {
    QList<QJsonObject> out;
    for (const QJsonObject& o : phone.record("mobilebackup2"))
        if (o.value("event").toString() == event) out << o;
    return out;
}

bool heldAt(const SimPhone& phone, const QString& point) {
    for (const QJsonObject& o : events(phone, "held"))
        if (o.value("at").toString() == point) return true;
    return false;
}

QSharedPointer<IOSDevice> deviceOf(const SimPhone& phone) {
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = phone.udid();
    device->productVersion = "12.4.1";
    return device;
}

// How often the phone was asked to start a service.
int serviceStarts(const SimPhone& phone, const QString& service) {
    int n = 0;
    for (const QJsonObject& o : phone.lockdownRequests("StartService"))
        if (o.value("args").toObject().value("Service").toString() == service) ++n;
    return n;
}

int backupServiceStarts(const SimPhone& phone) {
    return serviceStarts(phone, "com.apple.mobilebackup2");
}

bool startPhone(SimPhone& phone) {
    if (!phone.start()) {
        qWarning("%s", qPrintable(phone.errorString()));
        return false;
    }
    phone.useInThisProcess();
    return phone.command({{"cmd", "seed_pair"}});
}

const char kCleanupUnderRun[] = "OpenSSL cleaned up under a conversation";

// Stands beside OpenSSL's own exit-time clean-up, which runs it: says so when a conversation
// with a phone was still going on then.
void observeOpenSslCleanup() {
    if (latedeviceruns::count() > 0) {
        std::printf("%s\n", kCleanupUnderRun);
        std::fflush(stdout);
    }
}

// The child of programEndsWhileARunWaits: a backup run of the phone its environment names,
// cancelled when a line arrives on its input, then the end of the program as the program
// ends, with the conversation still waiting on the phone. "cancelled" on its output once the
// run returned.
int lateRunChild(int argc, char** argv) {
    if (argc < 4) return 2;
    // OpenSSL in use before the phone is, as in the program (a backup's crypto): its exit-time
    // clean-up is registered whatever the phone does.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_atexit(observeOpenSslCleanup);
    QCoreApplication app(argc, argv);
    backup2tool tool(QString::fromLocal8Bit(argv[2]), QDir(QString::fromLocal8Bit(argv[3])),
                     QSharedPointer<Backup2ToolHook>());
    std::thread run([&tool] {
        try {
            tool.runThrow(_backup2tool_req(backup2tool_backup));
        } catch (const std::exception& e) {
            std::printf("failed: %s\n", e.what());
        }
    });
    std::string line;
    std::getline(std::cin, line);
    tool.setCancel();
    run.join();
    std::printf("cancelled\n");
    std::fflush(stdout);
    latedeviceruns::finishProcess(0, 100);
    return 0;
}

}  // namespace

class TestDeviceCancel : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;

private slots:
    void cleanup() { iosbackup_clear_temp("wa"); }
    void muxPeerCheck_data();
    void muxPeerCheck();
    void cancelWhileThePhoneIsSlow_data();
    void cancelWhileThePhoneIsSlow();
    void samePhoneWhileALateRunWaits_data();
    void samePhoneWhileALateRunWaits();
    void programEndsWhileARunWaits_data();
    void programEndsWhileARunWaits();
};

void TestDeviceCancel::muxPeerCheck_data() {
    QTest::addColumn<QString>("socket");
    QTest::addColumn<bool>("mux");
    QTest::newRow("a connection to the usbmuxd socket") << "unix mux" << true;
    QTest::newRow("a connection to it, the address naming a link to it") << "unix mux by link" << true;
    QTest::newRow("a connection to another UNIX socket") << "unix other" << false;
    QTest::newRow("a socket pair") << "pair" << false;
    QTest::newRow("a connection to usbmuxd's TCP port") << "tcp mux" << true;
    QTest::newRow("a connection to another TCP port") << "tcp other" << false;
    QTest::newRow("a UDP socket aimed at usbmuxd's port") << "udp mux" << false;
    QTest::newRow("a TCP connection while usbmuxd is a UNIX socket") << "tcp with unix mux" << false;
    QTest::newRow("a pipe") << "pipe" << false;
}

// Only a connection to the usbmuxd this process talks to is ever broken by a cancel.
void TestDeviceCancel::muxPeerCheck() {
    QFETCH(QString, socket);
    QFETCH(bool, mux);
    QVERIFY(m_tmp.isValid());
    const QByteArray muxPath = QFile::encodeName(m_tmp.filePath("mux"));
    const QByteArray otherPath = QFile::encodeName(m_tmp.filePath("other"));
    const QByteArray linkPath = QFile::encodeName(m_tmp.filePath("mux-link"));
    ::unlink(muxPath.constData());
    ::unlink(otherPath.constData());
    ::unlink(linkPath.constData());
    const Fd muxListener(listenUnix(muxPath));
    const Fd otherListener(listenUnix(otherPath));
    QVERIFY(muxListener.get() >= 0 && otherListener.get() >= 0);
    QVERIFY(::symlink(muxPath.constData(), linkPath.constData()) == 0);
    quint16 muxPort = 0;
    quint16 otherPort = 0;
    const Fd muxTcp(listenTcp(&muxPort));
    const Fd otherTcp(listenTcp(&otherPort));
    QVERIFY(muxTcp.get() >= 0 && otherTcp.get() >= 0);

    const bool tcp = socket.startsWith("tcp mux") || socket.startsWith("udp") || socket == "tcp other";
    const QByteArray address = tcp                            ? "127.0.0.1:" + QByteArray::number(muxPort)
                               : socket == "unix mux by link" ? "UNIX:" + linkPath
                                                              : "UNIX:" + muxPath;
    const MuxAddressScope scope(address);

    Fd fd;
    Fd peer;
    if (socket == "unix mux" || socket == "unix mux by link") {
        fd.reset(connectUnix(muxPath));
    } else if (socket == "unix other") {
        fd.reset(connectUnix(otherPath));
    } else if (socket == "pair") {
        int pair[2] = {-1, -1};
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        fd.reset(pair[0]);
        peer.reset(pair[1]);
    } else if (socket == "tcp mux" || socket == "tcp with unix mux") {
        fd.reset(connectInet(muxPort, SOCK_STREAM));
    } else if (socket == "tcp other") {
        fd.reset(connectInet(otherPort, SOCK_STREAM));
    } else if (socket == "udp mux") {
        fd.reset(connectInet(muxPort, SOCK_DGRAM));
    } else if (socket == "pipe") {
        int pipeFds[2] = {-1, -1};
        QVERIFY(::pipe2(pipeFds, O_CLOEXEC) == 0);
        fd.reset(pipeFds[0]);
        peer.reset(pipeFds[1]);
    }
    QVERIFY(fd.get() >= 0);
    if (socket == "tcp with unix mux") {
        // The same connection, judged while this process's usbmuxd is a UNIX socket.
        const MuxAddressScope unixMux("UNIX:" + muxPath);
        QCOMPARE(muxsocket::isMuxConnection(fd.get()), mux);
        return;
    }
    QCOMPARE(muxsocket::isMuxConnection(fd.get()), mux);
}

void TestDeviceCancel::cancelWhileThePhoneIsSlow_data() {
    QTest::addColumn<QString>("hold");
    QTest::addColumn<bool>("listStays");
    QTest::newRow("the phone slow to answer lockdown") << "lockdown" << true;
    QTest::newRow("the phone holding its TLS handshake") << "session_tls" << true;
    QTest::newRow("the phone slow to start its backup service") << "start_service" << false;
}

// A backup cancelled while the phone takes its time, before or after the restore list left on
// the phone was removed: Yes closes the form while the phone still waits, and once the phone
// answers, nothing more reaches it: neither the list's removal nor the backup service.
void TestDeviceCancel::cancelWhileThePhoneIsSlow() {
    QFETCH(QString, hold);
    QFETCH(bool, listStays);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    const QString list = phone.afcDir() + "/iTunesRestore/RestoreApplications.plist";
    QVERIFY(QDir().mkpath(QFileInfo(list).absolutePath()));
    QVERIFY(testutil::writeFile(list, "<plist version=\"1.0\"><dict/></plist>"));
    QVERIFY(phone.command({{"cmd", "backup"}, {"hold", QJsonArray{hold}}}));
    QVERIFY(phone.clearRecord());
    auto release = [&phone, hold] { phone.command({{"cmd", "release"}, {"at", hold}}); };
    // A job that waits for the phone after Yes would keep the form open for good: the phone
    // goes on then, and the job is seen to have ended after that.
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, release);

    guitest::FormRun run;
    {
        ProgressForm form(QString(), nullptr);
        IOSMobileBackupThread job(true, deviceOf(phone), false, "wa", form, nullptr);
        run = guitest::runUnderForm(job, form, [&](ProgressForm* f) {
            QVERIFY(QTest::qWaitFor([&] { return heldAt(phone, hold); }, 60000));
            f->findChild<QPushButton*>("btnCancel")->click();
            stuck.start(60000);
        });
    }
    const bool endedWhileHeld = events(phone, "released").isEmpty();
    stuck.stop();
    release();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(endedWhileHeld);
    QCOMPARE(run.result, 0);
    QVERIFY(run.cancel);
    QCOMPARE(run.boxes, QStringList{"Are You Sure You Want To Cancel?"});

    // The conversation, left to wait on the phone, ends once the phone answered.
    QTRY_VERIFY_WITH_TIMEOUT(!events(phone, "released").isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!latedeviceruns::isBusy(phone.udid()), 60000);
    QCOMPARE(QFileInfo::exists(list), listStays);
    QCOMPARE(serviceStarts(phone, "com.apple.afc"), listStays ? 0 : 1);
    // The backup service's connection was never made: no TLS on it, no version exchange.
    for (const QJsonObject& o : phone.record("tls"))
        QVERIFY2(o.value("on").toString() != "com.apple.mobilebackup2", "the backup service was connected");
    QVERIFY(events(phone, "version_exchange").isEmpty());
    QVERIFY(events(phone, "request").isEmpty());
}

void TestDeviceCancel::samePhoneWhileALateRunWaits_data() {
    QTest::addColumn<bool>("cancelSecond");
    QTest::newRow("the second backup goes on when the first has ended") << false;
    QTest::newRow("the second backup is cancelled while it waits") << true;
}

// A backup cancelled while the phone is slow to start its service leaves the phone busy until
// the phone has answered; the next backup of that phone says so and waits, without a second
// conversation beside the first.
void TestDeviceCancel::samePhoneWhileALateRunWaits() {
    QFETCH(bool, cancelSecond);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    QVERIFY(phone.command({{"cmd", "backup"}, {"hold", QJsonArray{"start_service"}}}));
    QVERIFY(phone.clearRecord());
    auto release = [&phone] { phone.command({{"cmd", "release"}, {"at", "start_service"}}); };

    guitest::FormRun first;
    {
        ProgressForm form(QString(), nullptr);
        IOSMobileBackupThread job(true, device, false, "wa", form, nullptr);
        first = guitest::runUnderForm(job, form, [&phone](ProgressForm* f) {
            QVERIFY(QTest::qWaitFor([&] { return heldAt(phone, "start_service"); }, 60000));
            f->findChild<QPushButton*>("btnCancel")->click();
        });
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(first.result, 0);
    QVERIFY(first.cancel);
    QVERIFY(events(phone, "released").isEmpty());
    QVERIFY(latedeviceruns::isBusy(phone.udid()));

    guitest::FormRun second;
    int startsWhileWaiting = -1;
    int afcStartsWhileWaiting = -1;
    {
        ProgressForm form(QString(), nullptr);
        IOSMobileBackupThread job(true, device, false, "wa", form, nullptr);
        second = guitest::runUnderForm(job, form, [&](ProgressForm* f) {
            // The phone goes on however this ends, so that the job ends too.
            const auto goOn = qScopeGuard(release);
            auto* label = f->findChild<QLabel*>("lbProgress");
            QTRY_COMPARE_WITH_TIMEOUT(label->text(), kWaitingText, 60000);
            startsWhileWaiting = backupServiceStarts(phone);
            afcStartsWhileWaiting = serviceStarts(phone, "com.apple.afc");
            if (cancelSecond) f->findChild<QPushButton*>("btnCancel")->click();
        });
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_VERIFY_WITH_TIMEOUT(!latedeviceruns::isBusy(phone.udid()), 60000);
    // While the second waited, the phone had been asked to start its services once: the
    // second touched nothing of it.
    QCOMPARE(startsWhileWaiting, 1);
    QCOMPARE(afcStartsWhileWaiting, 1);
    QCOMPARE(serviceStarts(phone, "com.apple.afc"), cancelSecond ? 1 : 2);
    const int requests = events(phone, "request").size();
    if (cancelSecond) {
        QCOMPARE(second.result, 0);
        QVERIFY(second.cancel);
        QCOMPARE(requests, 0);
        QCOMPARE(backupServiceStarts(phone), 1);
    } else {
        QVERIFY2(second.boxes.isEmpty(), qPrintable(second.boxes.join("\n")));
        QCOMPARE(second.result, 1);
        QCOMPARE(requests, 1);
        QCOMPARE(backupServiceStarts(phone), 2);
    }
}

void TestDeviceCancel::programEndsWhileARunWaits_data() {
    QTest::addColumn<QString>("hold");
    QTest::newRow("the phone slow to answer lockdown") << "lockdown";
    QTest::newRow("the phone holding its TLS handshake") << "session_tls";
    QTest::newRow("the phone slow to start its backup service") << "start_service";
}

// The program ends while a cancelled conversation still waits on the phone, also inside the
// library's TLS handshake: it ends cleanly without tearing OpenSSL down under it, and the
// phone, answering afterwards, is asked for nothing.
void TestDeviceCancel::programEndsWhileARunWaits() {
    QFETCH(QString, hold);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(phone.command({{"cmd", "backup"}, {"hold", QJsonArray{hold}}}));
    QVERIFY(phone.clearRecord());
    QVERIFY(m_tmp.isValid());
    const QString root = m_tmp.filePath("child-root");
    QVERIFY(QDir().mkpath(root));

    QProcess child;
    child.setProcessEnvironment(phone.environment());
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), {kChildArgument, phone.udid(), root});
    QVERIFY(child.waitForStarted(60000));
    QVERIFY(QTest::qWaitFor([&] { return heldAt(phone, hold); }, 60000));
    child.write("cancel\n");
    child.closeWriteChannel();
    const bool ended = child.waitForFinished(60000);
    const QByteArray out = child.readAllStandardOutput();
    const bool stillHeld = events(phone, "released").isEmpty();
    phone.command({{"cmd", "release"}, {"at", hold}});
    QVERIFY2(ended, out.constData());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(out.contains("cancelled"), out.constData());
    QVERIFY2(!out.contains(kCleanupUnderRun), out.constData());
    // It ended while the phone was still held.
    QVERIFY(stillHeld);
    QTRY_VERIFY_WITH_TIMEOUT(!events(phone, "released").isEmpty(), 60000);
    QVERIFY(events(phone, "request").isEmpty());
    QVERIFY(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kChildArgument) == 0) return lateRunChild(argc, argv);
    testutil::setupTempHome();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    testutil::initResources();
    testutil::isolateNetwork();
    TestDeviceCancel tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_devicecancel.moc"
