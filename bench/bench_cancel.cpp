// Times the user's Cancel of a device backup while the simulated iPhone is slow before its
// version exchange: from the Yes to the cancel question until the progress form has closed and
// the window answers again. The phone is held at one point of the backup service and goes on
// by itself --seconds after it was held there (a phone waiting for its passcode at the service
// start, or quiet at the exchange); each row then also tells when the conversation left behind
// ended, and whether the phone was asked for anything after the Yes.
//
// Floor: the same Cancel with the phone held after the backup request, where the connection
// is past its handshake and the cancel breaks it.
//
//   bench_cancel [--seconds S] [--rounds N]
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/LateDeviceRuns.h"
#include "simphone/simphone.h"

namespace {

bool heldAt(const SimPhone& phone, const QString& point) {
    for (const QJsonObject& o : phone.record(QStringLiteral("mobilebackup2")))
        if (o.value("event").toString() == "held" && o.value("at").toString() == point) return true;
    return false;
}

int requests(const SimPhone& phone) {
    int n = 0;
    for (const QJsonObject& o : phone.record(QStringLiteral("mobilebackup2")))
        if (o.value("event").toString() == "request") ++n;
    return n;
}

struct Row {
    double yesToClose = -1;  // seconds
    double lateEnd = -1;     // seconds from the Yes until the conversation left behind ended
    int requestsAfterYes = -1;
};

// One cancelled backup with the phone held at point, released `seconds` after it was held.
Row cancelOnce(SimPhone& phone, const QString& point, int seconds) {
    Row row;
    phone.command({{"cmd", "backup"}, {"hold", QJsonArray{point}}});
    phone.clearRecord();
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = phone.udid();
    device->productVersion = "12.4.1";

    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    // The phone's own pace: it goes on `seconds` after it was held.
    std::thread phonePace([&] {
        while (!heldAt(phone, point)) {
            std::unique_lock<std::mutex> lock(mutex);
            if (cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop; })) return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return stop; });
        phone.command({{"cmd", "release"}, {"at", point}});
    });

    QElapsedTimer sinceYes;
    int requestsAtYes = 0;
    {
        ProgressForm form(QString(), nullptr);
        IOSMobileBackupThread job(true, device, false, "bench", form, nullptr);
        job.bundleIds << "net.whatsapp.WhatsApp";
        QTimer user;
        user.setInterval(10);
        QObject::connect(&user, &QTimer::timeout, &form, [&] {
            if (!form.isVisible() || !heldAt(phone, point)) return;
            user.stop();
            requestsAtYes = requests(phone);
            sinceYes.start();
            form.findChild<QPushButton*>("btnCancel")->click();
        });
        user.start();
        form.runWorker(job);
        row.yesToClose = sinceYes.isValid() ? sinceYes.nsecsElapsed() / 1e9 : -1;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    while (!latedeviceruns::waitFree(phone.udid(), 100)) {
    }
    row.lateEnd = sinceYes.isValid() ? sinceYes.nsecsElapsed() / 1e9 : -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cv.notify_all();
    phonePace.join();
    phone.command({{"cmd", "release"}, {"at", point}});
    row.requestsAfterYes = requests(phone) - requestsAtYes;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    int rounds = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--seconds") == 0)
            seconds = QByteArray(argv[++i]).toInt();
        else if (qstrcmp(argv[i], "--rounds") == 0)
            rounds = QByteArray(argv[++i]).toInt();
    }
    QTemporaryDir home(QDir::tempPath() + "/tlx-bench-home-XXXXXX");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/.cache").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The cancel question is answered Yes at once.
    g_setMessageBoxHook([](QMessageBox&) { return int(QMessageBox::Yes); });

    SimPhone phone;
    if (!phone.start()) {
        std::fprintf(stderr, "simulated phone: %s\n", qPrintable(phone.errorString()));
        return 1;
    }
    phone.useInThisProcess();
    phone.command({{"cmd", "seed_pair"}});

    std::printf("Cancel of a device backup, the phone going on %d s after it was held\n", seconds);
    std::printf("%-18s %-6s %14s %14s %18s %12s\n", "held at", "link", "Yes->close s", "floor s",
                "late run ended s", "asked after");
    for (const bool tls : {false, true}) {
        phone.command({{"cmd", "tls"}, {"on", tls}});
        for (const char* point : {"start_service", "version_exchange", "hello"}) {
            for (int r = 0; r < rounds; ++r) {
                const Row row = cancelOnce(phone, QString::fromLatin1(point), seconds);
                const Row floor = cancelOnce(phone, QStringLiteral("request"), 0);
                std::printf("%-18s %-6s %14.3f %14.3f %18.1f %12d\n", point, tls ? "TLS" : "plain",
                            row.yesToClose, floor.yesToClose, row.lateEnd, row.requestsAfterYes);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
