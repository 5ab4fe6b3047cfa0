/*
 * Fetches a URL asynchronously over one shared network manager and hands the status and body to a
 * callback. Only https addresses, or http to a literal loopback IP, are sent. A refused address
 * still gets an answer, with status 0 and an empty body, delivered from the event loop rather than
 * inside get. The body is held to kMaxBody while downloading and checked again when finished, and
 * the callback is skipped if the context object was destroyed meanwhile.
 */
#include "app/HttpsGet.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

namespace httpsget {

namespace {

QNetworkAccessManager* manager() {
    // The manager is parented to the application; the QPointer lets a later call create a new one
    // if it has been deleted.
    static QPointer<QNetworkAccessManager> m;
    if (!m) m = new QNetworkAccessManager(QCoreApplication::instance());
    return m;
}

}  // namespace

bool isAllowedUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QHostAddress host(url.host());
    return !host.isNull() && host.isLoopback();
}

void get(const QUrl& url, QObject* context, Answer answer) {
    QPointer<QObject> guard(context);
    if (!isAllowedUrl(url)) {
        qWarning("httpsget::get: refused the address %s", qPrintable(url.toString(QUrl::RemoveQuery)));
        QTimer::singleShot(0, context, [answer]() { answer(0, QByteArray()); });
        return;
    }
    QNetworkRequest request(url);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kTimeoutMs);
    QNetworkReply* reply = manager()->get(request);
    // Never more than kMaxBody bytes are kept, whatever the server announces or sends.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // Aborting ends the reply with a cancel error, which the finished handler treats as a
        // transport failure and answers with status 0.
        if (received > kMaxBody || total > kMaxBody) reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, guard, answer]() {
        reply->deleteLater();
        // deleteLater comes first, so the reply is freed even when the context is gone.
        if (!guard) return;
        int status = 0;
        QByteArray body;
        // An HTTP error status is an answer; a transport failure or an abort is not.
        const bool transportOk =
            reply->error() == QNetworkReply::NoError || reply->error() >= QNetworkReply::ContentAccessDenied;
        if (transportOk) {
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Reading one byte past the limit shows whether the body exceeds it; a body of
            // kMaxBody + 1 bytes answers 0 with nothing.
            body = reply->read(kMaxBody + 1);
            if (body.size() > kMaxBody) {
                status = 0;
                body.clear();
            }
        }
        answer(status, body);
    });
}

}  // namespace httpsget
