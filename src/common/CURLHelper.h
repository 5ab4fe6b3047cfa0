#pragma once
// Synchronous HTTP client over one libcurl easy handle: prepare a request, then perform
// it in the calling thread. Another thread may stop a running transfer and read its
// byte counts.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QSharedPointer>
#include <QString>

#include <memory>

class QIODevice;
typedef void CURL;
struct curl_slist;

class CURLHelper {
public:
    CURLHelper();
    ~CURLHelper();
    CURLHelper(const CURLHelper&) = delete;
    CURLHelper& operator=(const CURLHelper&) = delete;

    // curl_global_init, the first time only; call before a second thread exists.
    static void initLibCurl();

    // A GET when body is empty, else a POST of body. False when no easy handle could be made.
    bool request(const QByteArray& url, const QByteArray& body,
                 QList<QByteArray> headers = QList<QByteArray>());
    // A POST of the form fields, percent-encoded.
    bool request(const QByteArray& url, const QHash<QByteArray, QByteArray>& form,
                 QList<QByteArray> headers = QList<QByteArray>());
    // An upload (PUT) of size bytes read from upload.
    bool request(const QByteArray& url, QIODevice& upload, long long size,
                 QList<QByteArray> headers = QList<QByteArray>());

    // Connect time-outs of the prepared request.
    void setConnectTimeout(int seconds);
    void setConnectTimeoutMs(int ms);

    // Performs the prepared request, writing the body to out; fills the status and the
    // headers. Throws std::runtime_error "CURL: ..." when the transfer failed; an HTTP
    // error status is no failure.
    void responseThrow(QIODevice& out);
    QByteArray responseBytesThrow();

    // Any thread.
    void stop();
    bool isStopped();
    long long totalSent();
    long long totalRecv();

    int statusCode() const { return m_statusCode; }
    QString statusText() const { return m_statusText; }
    const QHash<QByteArray, QByteArray>& responseHeaders() const { return m_responseHeaders; }

    // "key=value" pairs joined by "&"; keys and values are percent-encoded (UTF-8),
    // so "&", "=" and "+" inside them cannot break the body.
    static QByteArray encodeUrlData(const QHash<QByteArray, QByteArray>& form);

private:
    struct CurlFree {
        void operator()(CURL* h) const;
    };
    struct SlistFree {
        void operator()(curl_slist* l) const;
    };

    bool prepare(const QByteArray& url, const QList<QByteArray>& headers);
    void parseHeaders(const QByteArray& raw);

    static size_t writeCallback(char* ptr, size_t size, size_t nmemb, void* userdata);
    static size_t readCallback(char* ptr, size_t size, size_t nmemb, void* userdata);
    static size_t headerCallback(char* ptr, size_t size, size_t nmemb, void* userdata);
    static int progressCallback(void* userdata, long long, long long, long long, long long);

    QMutex m_mutex;
    std::unique_ptr<CURL, CurlFree> m_handle;
    QByteArray m_url;
    QByteArray m_body;
    QHash<QByteArray, QByteArray> m_responseHeaders;
    int m_statusCode = 0;
    QString m_statusText;
    QByteArray m_cookieFile;
    std::unique_ptr<curl_slist, SlistFree> m_requestHeaders;
    bool m_stopped = false;
    QIODevice* m_out = nullptr;
    QIODevice* m_upload = nullptr;
    long long m_sent = 0;
    long long m_recv = 0;
};

// A bounded pool of clients for concurrent use.
class CURLHelperPool {
public:
    explicit CURLHelperPool(int capacity);
    // Waits for a free place, then hands out an idle client or a new one.
    QSharedPointer<CURLHelper> acquire();
    void release(QSharedPointer<CURLHelper> client);

private:
    int m_capacity;
    QSemaphore m_permits;
    QMutex m_mutex;
    QList<QSharedPointer<CURLHelper> > m_idle;
};
