#include "app/RestoreOption.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

#include <json/json.h>

#include <exception>

#include "app/HttpsGet.h"
#include "common/ServerBase.h"

namespace {

// The kept value; negative while none has been read.
int g_systemMode = -1;

}  // namespace

bool g_readRestoreOption(const QByteArray& reply, int* value) {
    const int zero = reply.indexOf('\0');
    const char* begin = reply.constData();
    const char* end = begin + (zero >= 0 ? zero : reply.size());
    try {
        Json::Reader reader;
        Json::Value root;
        if (!reader.parse(begin, end, root, true) || !root.isObject()) return false;
        // A missing key or null gives 0; text, an array, an object or a number outside the
        // integers make asInt throw.
        *value = root.get("system_mode", 0).asInt();
        return true;
    } catch (const std::exception& e) {
        // Also a nesting deeper than the reader's limit.
        qInfo("g_readRestoreOption: %s", e.what());
        return false;
    }
}

bool isItunesRestoreUsingSystemMode() {
    if (g_systemMode >= 0) return g_systemMode > 0;
    QEventLoop loop;
    QObject context;
    bool answered = false;
    int status = 0;
    QByteArray body;
    httpsget::get(g_serverUrl(QStringLiteral("/itunes_bk_options.php")), &context,
                  [&](int replyStatus, const QByteArray& replyBody) {
                      answered = true;
                      status = replyStatus;
                      body = replyBody;
                      loop.quit();
                  });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(kRestoreOptionTimeoutMs);
    if (!answered) loop.exec(QEventLoop::ExcludeUserInputEvents);
    // A reply that comes later finds its context gone and is dropped.
    if (!answered || status == 0) {
        qInfo("isItunesRestoreUsingSystemMode: no answer from the server; normal mode");
        return false;
    }
    int value = 0;
    if (!g_readRestoreOption(body, &value)) {
        qInfo("isItunesRestoreUsingSystemMode: the answer holds no option; normal mode");
        return false;
    }
    g_systemMode = value;
    return g_systemMode > 0;
}

void resetRestoreOptionForTesting() {
    g_systemMode = -1;
}
