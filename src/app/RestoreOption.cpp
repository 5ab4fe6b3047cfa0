#include "app/RestoreOption.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

#include "app/HttpsGet.h"
#include "common/ServerBase.h"

namespace {

// The kept value; negative while none has been read.
int g_systemMode = -1;

// The answer's "system_mode" as an integer: a missing key or null gives 0, a number or a
// truth value its integer; anything else (text, array, object) cannot be read.
bool readSystemMode(const QByteArray& reply, int* value) {
    QByteArray body = reply;
    const int zero = body.indexOf('\0');
    if (zero >= 0) body.truncate(zero);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const QJsonValue v = doc.object().value(QStringLiteral("system_mode"));
    switch (v.type()) {
        case QJsonValue::Undefined:
        case QJsonValue::Null:
            *value = 0;
            return true;
        case QJsonValue::Bool:
            *value = v.toBool() ? 1 : 0;
            return true;
        case QJsonValue::Double: {
            const double d = v.toDouble();
            if (d >= 2147483648.0 || d < -2147483648.0) return false;
            *value = int(d);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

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
    if (!readSystemMode(body, &value)) {
        qInfo("isItunesRestoreUsingSystemMode: the answer holds no option; normal mode");
        return false;
    }
    g_systemMode = value;
    return g_systemMode > 0;
}

void resetRestoreOptionForTesting() {
    g_systemMode = -1;
}
