/*
 * Wraps one reusable libcurl easy handle for blocking HTTP requests. Each request overload calls
 * prepare, which resets the per-request state and sets the URL and headers, then sets up a GET, a
 * fixed POST body or a streamed upload. responseThrow runs the transfer into a QIODevice and
 * parses the response headers. m_mutex guards the stop flag and the byte counters, so another
 * thread can stop the transfer or read progress while curl_easy_perform runs. CURLHelperPool lends
 * at most capacity helpers at once.
 */
#include "common/CURLHelper.h"

#include <QBuffer>
#include <QIODevice>
#include <QMutexLocker>
#include <QRegularExpression>

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>

namespace {
// Process-wide flag that makes initLibCurl call curl_global_init only the first time.
bool g_curlInitialised = false;
}

void CURLHelper::CurlFree::operator()(CURL* h) const {
    curl_easy_cleanup(h);
}

void CURLHelper::SlistFree::operator()(curl_slist* l) const {
    curl_slist_free_all(l);
}

CURLHelper::CURLHelper() {
    initLibCurl();
}

CURLHelper::~CURLHelper() = default;

void CURLHelper::initLibCurl() {
    if (g_curlInitialised) return;
    g_curlInitialised = true;
    curl_global_init(CURL_GLOBAL_ALL);
}

bool CURLHelper::prepare(const QByteArray& url, const QList<QByteArray>& headers) {
    // The handle is created once and reused by later requests; when curl_easy_init returns null,
    // prepare returns false after resetting the state.
    if (!m_handle) m_handle.reset(curl_easy_init());
    m_responseHeaders.clear();
    m_statusCode = 0;
    m_statusText.clear();
    {
        QMutexLocker lock(&m_mutex);
        m_stopped = false;
        m_sent = 0;
        m_recv = 0;
    }
    m_requestHeaders.reset();
    if (!m_handle) return false;

    // libcurl's TLS peer and host checks stay on.
    CURL* h = m_handle.get();
    m_url = url;
    curl_easy_setopt(h, CURLOPT_URL, m_url.constData());
    // CURLOPT_NOSIGNAL keeps libcurl from using signals, which it needs when it runs in threads
    // other than the main one.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_slist* list = nullptr;
    for (const QByteArray& line : headers) {
        curl_slist* next = curl_slist_append(list, line.constData());
        // When appending fails, the lines gathered so far are kept and the rest are dropped.
        if (!next) break;
        list = next;
    }
    m_requestHeaders.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    return true;
}

bool CURLHelper::request(const QByteArray& url, const QByteArray& body, QList<QByteArray> headers) {
    // Example: a 5-byte body adds "Content-Length: 5"; an empty body adds nothing.
    if (!body.isEmpty()) headers.append(QByteArray("Content-Length: ") + QByteArray::number(body.size()));
    if (!prepare(url, headers)) return false;
    CURL* h = m_handle.get();
    m_upload = nullptr;
    if (body.isEmpty()) {
        // Also undoes a POST or an upload prepared earlier on this handle.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return true;
    }
    // CURLOPT_POSTFIELDS does not copy the data, so the body stays in m_body for the transfer.
    m_body = body;
    // Turns off an upload left on the handle by the streaming overload, so this is sent as a POST.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, m_body.constData());
    return true;
}

bool CURLHelper::request(const QByteArray& url, const QHash<QByteArray, QByteArray>& form,
                         QList<QByteArray> headers) {
    return request(url, encodeUrlData(form), headers);
}

bool CURLHelper::request(const QByteArray& url, QIODevice& upload, long long size,
                         QList<QByteArray> headers) {
    headers.append(QByteArray("Content-Length: ") + QByteArray::number(size));
    if (!prepare(url, headers)) return false;
    CURL* h = m_handle.get();
    m_upload = &upload;
    // readCallback pulls the body from upload during the transfer, so the device must stay open
    // until responseThrow returns.
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &CURLHelper::readCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    return true;
}

QByteArray CURLHelper::encodeUrlData(const QHash<QByteArray, QByteArray>& form) {
    // The fields in the order of their names: the same form always gives the same body.
    QList<QByteArray> names = form.keys();
    // Example: {b:2, a:1} encodes as "a=1&b=2".
    std::sort(names.begin(), names.end());
    QByteArray out;
    for (const QByteArray& name : names) {
        if (!out.isEmpty()) out.append('&');
        out.append(name.toPercentEncoding());
        out.append('=');
        out.append(form.value(name).toPercentEncoding());
    }
    return out;
}

void CURLHelper::setConnectTimeout(int seconds) {
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_CONNECTTIMEOUT, long(seconds));
}

void CURLHelper::setConnectTimeoutMs(int ms) {
    if (m_handle) curl_easy_setopt(m_handle.get(), CURLOPT_CONNECTTIMEOUT_MS, long(ms));
}

size_t CURLHelper::writeCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
    CURLHelper* self = static_cast<CURLHelper*>(userdata);
    // Returning 0 makes libcurl end the transfer with a write error; this is how a stop, a missing
    // output device or a failing one aborts it.
    if (self->isStopped() || !self->m_out) return 0;
    const qint64 written = self->m_out->write(ptr, qint64(size * nmemb));
    if (written <= 0) return 0;
    QMutexLocker lock(&self->m_mutex);
    self->m_recv += written;
    return size_t(written);
}

size_t CURLHelper::readCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
    CURLHelper* self = static_cast<CURLHelper*>(userdata);
    if (self->isStopped() || !self->m_upload) return CURL_READFUNC_ABORT;
    const qint64 n = self->m_upload->read(ptr, qint64(size * nmemb));
    // A read of 0 bytes tells libcurl the upload is complete.
    if (n < 0) return CURL_READFUNC_ABORT;
    QMutexLocker lock(&self->m_mutex);
    self->m_sent += n;
    return size_t(n);
}

size_t CURLHelper::headerCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
    static_cast<QByteArray*>(userdata)->append(ptr, int(size * nmemb));
    return size * nmemb;
}

// Called by libcurl while a transfer runs, also while no data moves: a stop ends a
// stalled transfer too.
int CURLHelper::progressCallback(void* userdata, long long, long long, long long, long long) {
    // A non-zero return makes libcurl abort the transfer.
    return static_cast<CURLHelper*>(userdata)->isStopped() ? 1 : 0;
}

void CURLHelper::responseThrow(QIODevice& out) {
    if (!m_handle) throw std::runtime_error("CURL: no request prepared");
    CURL* h = m_handle.get();
    m_out = &out;
    QByteArray rawHeaders;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CURLHelper::writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CURLHelper::headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &rawHeaders);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CURLHelper::progressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    // libcurl skips progress callbacks by default; turning them on lets stop take effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (!m_cookieFile.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, m_cookieFile.constData());
        // The same file supplies cookies before the transfer and receives them when the handle is
        // cleaned up.
        curl_easy_setopt(h, CURLOPT_COOKIEJAR, m_cookieFile.constData());
    }
    const CURLcode rc = curl_easy_perform(h);
    // The header buffer is a local: libcurl must not keep pointing at it.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    m_out = nullptr;
    // Headers are parsed even after a failed transfer, so a status received before the error stays
    // readable.
    parseHeaders(rawHeaders);
    if (rc != CURLE_OK)
        throw std::runtime_error(
            QString("CURL: %1").arg(QString::fromUtf8(curl_easy_strerror(rc))).toStdString());
}

void CURLHelper::parseHeaders(const QByteArray& raw) {
    m_responseHeaders.clear();
    m_statusCode = 0;
    m_statusText.clear();
    static const QRegularExpression statusLine(QStringLiteral("^HTTP[^ ]+ (\\d+) ?(.*)$"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Each status line overwrites the code and text, so after an interim response such as 100 the
    // last status wins; all responses share one header map, and later values replace earlier ones.
    for (QByteArray line : raw.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        // Example: "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200" gives 200 and
        // empty text.
        const QRegularExpressionMatch m = statusLine.match(QString::fromLatin1(line));
        if (m.hasMatch()) {
            m_statusCode = m.captured(1).toInt();
            m_statusText = m.captured(2).trimmed();
            continue;
        }
        const int colon = line.indexOf(':');
        // colon > 0 skips lines with no name, such as the blank line that ends the headers.
        if (colon > 0) m_responseHeaders.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
}

QByteArray CURLHelper::responseBytesThrow() {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    responseThrow(buffer);
    return buffer.data();
}

void CURLHelper::stop() {
    QMutexLocker lock(&m_mutex);
    m_stopped = true;
}

bool CURLHelper::isStopped() {
    QMutexLocker lock(&m_mutex);
    return m_stopped;
}

long long CURLHelper::totalSent() {
    QMutexLocker lock(&m_mutex);
    return m_sent;
}

long long CURLHelper::totalRecv() {
    QMutexLocker lock(&m_mutex);
    return m_recv;
}

CURLHelperPool::CURLHelperPool(int capacity) : m_capacity(capacity), m_permits(capacity) {}

QSharedPointer<CURLHelper> CURLHelperPool::acquire() {
    // Blocks while capacity helpers are out; only release returns a permit.
    m_permits.acquire();
    QMutexLocker lock(&m_mutex);
    // Idle helpers are reused in the order they were released, with their curl handles.
    if (!m_idle.isEmpty()) return m_idle.takeFirst();
    return QSharedPointer<CURLHelper>(new CURLHelper);
}

void CURLHelperPool::release(QSharedPointer<CURLHelper> client) {
    {
        QMutexLocker lock(&m_mutex);
        m_idle.append(client);
    }
    // The helper is back in the idle list before its permit is freed, so the next acquire finds
    // it.
    m_permits.release();
}
