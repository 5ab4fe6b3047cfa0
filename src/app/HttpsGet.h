#pragma once
// One small GET client for the vendor's server: HTTPS with the usual certificate and
// host checks, and one answer per request, given once the whole reply has arrived.
#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <functional>

namespace httpsget {

// Largest body that is read; a longer reply is dropped as a failure.
constexpr qint64 kMaxBody = 64 * 1024;
// A request that has not ended by then is dropped as a failure.
constexpr int kTimeoutMs = 30000;

// The status code of the complete reply (0 when the request failed: no connection, a
// failed certificate or host check, a time-out, a body over kMaxBody) and its body.
using Answer = std::function<void(int status, const QByteArray& body)>;

// True for the addresses get() asks: https, and plain http only to the loopback
// address of this machine (a server a test runs itself).
bool isAllowedUrl(const QUrl& url);

// Sends the GET in the background and calls answer once, in the calling (GUI) thread,
// when the reply is complete or has failed, unless context has been destroyed by then.
// An address that isAllowedUrl refuses is never sent; answer then gets 0 from the event loop.
void get(const QUrl& url, QObject* context, Answer answer);

}  // namespace httpsget
