// The synchronous HTTP client, against a loopback server the test starts.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <curl/curl.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/CURLHelper.h"
#include "testutil.h"

namespace {

// tests/fixtures/http_server.py, running until it is destroyed.
class LoopbackServer {
public:
    // Launches the fixture script with the configured Python interpreter, then blocks until its
    // first output line, which it parses as the listening port. It returns false if the process
    // does not start, prints no line within the wait, or prints something that is not a positive
    // number.
    bool start(bool tls) {
        QStringList args{testutil::testsPath("fixtures/http_server.py")};
        if (tls) args << "--tls";
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral(TLX_PYTHON), args);
        if (!m_proc.waitForStarted(120000)) return false;
        // canReadLine can still be false right after the start, so this loop keeps waiting for
        // output. Each wait may take up to two minutes, and a timeout ends the start as failed.
        while (!m_proc.canReadLine()) {
            if (!m_proc.waitForReadyRead(120000)) return false;
        }
        // For example, the line "43117\n" trims to "43117". toInt gives 0 for a non-numeric line,
        // and the check below turns that into a failure.
        m_port = m_proc.readLine().trimmed().toInt();
        return m_port > 0;
    }
    // Closing stdin asks the script to end. If it is still running after ten seconds, it is
    // killed, so the test process leaves no server behind.
    ~LoopbackServer() {
        if (m_proc.state() == QProcess::NotRunning) return;
        m_proc.closeWriteChannel();  // the server ends when its input closes
        if (!m_proc.waitForFinished(10000)) {
            m_proc.kill();
            m_proc.waitForFinished(10000);
        }
    }
    QByteArray url(const char* path, const char* scheme = "http") const {
        return QByteArray(scheme) + "://127.0.0.1:" + QByteArray::number(m_port) + path;
    }

private:
    QProcess m_proc;
    int m_port = 0;
};

// Builds the exact text the tests expect in exceptions from CURLHelper, using libcurl's own
// description of the code.
QByteArray curlError(CURLcode code) {
    return QByteArray("CURL: ") + curl_easy_strerror(code);
}

// Runs the prepared request; answers the body, or the error text after "ERROR ".
QByteArray perform(CURLHelper& c) {
    // Catching runtime_error turns a failure into the return value, so one QCOMPARE checks success
    // and failure alike. The "ERROR " prefix keeps an error text apart from a body.
    try {
        return c.responseBytesThrow();
    } catch (const std::runtime_error& e) {
        return QByteArray("ERROR ") + e.what();
    }
}

}  // namespace

class TestCurlHelper : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void getWithHeaders();
    void postBody_data();
    void postBody();
    void form_data();
    void form();
    void statusLines_data();
    void statusLines();
    void upload();
    void clientReusedForGetAfterPost();
    void errors_data();
    void errors();
    void outputRefusesData();
    void stopDuringTransfer_data();
    void stopDuringTransfer();
    void stopBeforeRequestHasNoEffect();
    void poolReusesIdleClients();

private:
    // One plain server and one started with "--tls". Both live as long as the test object, so
    // their destructors stop the processes when the run ends.
    LoopbackServer m_server;
    LoopbackServer m_tlsServer;
};

void TestCurlHelper::initTestCase() {
    // libcurl's global setup runs once here, before any test creates a client.
    CURLHelper::initLibCurl();
    QVERIFY(m_server.start(false));
    QVERIFY(m_tlsServer.start(true));
}

void TestCurlHelper::getWithHeaders() {
    CURLHelper c;
    // An empty body with a list of raw header lines. The server sends X-Req back as X-Echo, which
    // shows the value after the colon and space arrived intact.
    QVERIFY(c.request(m_server.url("/get"), QByteArray(), {"X-Req: hi there"}));
    c.setConnectTimeout(5);
    QCOMPARE(perform(c), QByteArray("hello"));
    QCOMPARE(c.statusCode(), 200);
    QCOMPARE(c.statusText(), QString("OK Fine"));
    const auto& h = c.responseHeaders();
    QCOMPARE(h.value("X-Key"), QByteArray("a:b"));  // trimmed, inner colon kept
    QCOMPARE(h.value("X-Dup"), QByteArray("2"));    // a later line replaces an earlier one
    QCOMPARE(h.value("X-Echo"), QByteArray("hi there"));
    QCOMPARE(h.value("X-Had-Length"), QByteArray("no"));
    QCOMPARE(h.value("Content-Length"), QByteArray("5"));
    // totalRecv counts body bytes only: 5 for "hello", which matches Content-Length. totalSent
    // stays 0 for a request without a body.
    QCOMPARE(c.totalRecv(), 5LL);
    QCOMPARE(c.totalSent(), 0LL);
}

void TestCurlHelper::postBody_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("text") << QByteArray("a=1&b=2");
    // The explicit length 5 keeps the embedded zero bytes. Without it, the literal would end at
    // its first byte and give an empty array.
    QTest::newRow("binary with zero bytes") << QByteArray("\x00\x01\xff\x00z", 5);
    QByteArray big;
    // 200000 bytes, with values 0 to 250 repeating, so the body includes zero bytes throughout.
    for (int i = 0; i < 200000; ++i) big.append(char(i % 251));
    QTest::newRow("large") << big;
}

void TestCurlHelper::postBody() {
    QFETCH(QByteArray, body);
    CURLHelper c;
    // A non-empty body makes the request a POST, as the echoed X-Method shows. The server answers
    // 201 with the body unchanged.
    QVERIFY(c.request(m_server.url("/echo"), body, {"Content-Type: application/octet-stream"}));
    QCOMPARE(perform(c), body);
    QCOMPARE(c.statusCode(), 201);
    QCOMPARE(c.statusText(), QString("Created"));
    QCOMPARE(c.responseHeaders().value("X-Method"), QByteArray("POST"));
    QCOMPARE(c.responseHeaders().value("X-Content-Type"), QByteArray("application/octet-stream"));
    // /echo returns exactly what was sent, so the bytes received equal the body size, without any
    // header bytes.
    QCOMPARE(c.totalRecv(), (long long)body.size());
}

void TestCurlHelper::form_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");
    // Each row gives one field and its exact encoding. Unreserved characters stay as they are,
    // every other byte becomes %XX with uppercase hex, and delimiters in keys are treated the same
    // as in values.
    QTest::newRow("space") << QByteArray("a") << QByteArray("b c") << QByteArray("a=b%20c");
    QTest::newRow("delimiters in value")
        << QByteArray("k") << QByteArray("x&y=z+w/?:") << QByteArray("k=x%26y%3Dz%2Bw%2F%3F%3A");
    QTest::newRow("delimiters in key") << QByteArray("a&b=") << QByteArray("1") << QByteArray("a%26b%3D=1");
    // UTF-8 is encoded byte by byte: é is the two bytes C3 A9, so it becomes %C3%A9.
    QTest::newRow("utf-8") << QByteArray("n") << QByteArray("caf\xc3\xa9") << QByteArray("n=caf%C3%A9");
    QTest::newRow("unreserved kept") << QByteArray("v") << QByteArray("A-z_0.9~") << QByteArray("v=A-z_0.9~");
}

void TestCurlHelper::form() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    // A single field gives a fixed output order. With several fields the QHash order is
    // unspecified, which is why the second half compares decoded pairs instead of strings.
    QHash<QByteArray, QByteArray> fields{{key, value}};
    QCOMPARE(CURLHelper::encodeUrlData(fields), encoded);
    CURLHelper c;
    // The overload taking fields posts the encoded form. Because /echo returns it unchanged, the
    // sent body must equal encodeUrlData's output.
    QVERIFY(c.request(m_server.url("/echo"), fields));
    QCOMPARE(perform(c), encoded);

    // Several fields: each pair decodes back to what was sent.
    fields.insert("second", "x=1&y=2");
    // An empty value must still give "third=", so that split('=') below yields exactly two parts.
    fields.insert("third", "");
    QHash<QByteArray, QByteArray> decoded;
    // Splitting on '&' and '=' only recovers the pairs because both characters are percent-encoded
    // inside keys and values. Otherwise "x=1&y=2" would break apart.
    for (const QByteArray& pair : CURLHelper::encodeUrlData(fields).split('&')) {
        const QList<QByteArray> kv = pair.split('=');
        QCOMPARE(kv.size(), 2);
        decoded.insert(QByteArray::fromPercentEncoding(kv[0]), QByteArray::fromPercentEncoding(kv[1]));
    }
    QCOMPARE(decoded, fields);
}

void TestCurlHelper::statusLines_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("body");
    // The server sends an interim 100 status before the final one. The code and text reported must
    // come from the last status line.
    QTest::newRow("interim 100 before 200") << QByteArray("/continue") << 200 << "OK" << QByteArray("ok");
    // A 404 still returns its body instead of raising an error: an HTTP error status is not a
    // transport failure.
    QTest::newRow("404 is no failure")
        << QByteArray("/missing") << 404 << "Not Found" << QByteArray("missing");
}

void TestCurlHelper::statusLines() {
    QFETCH(QByteArray, path);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QByteArray, body);
    CURLHelper c;
    QVERIFY(c.request(m_server.url(path.constData()), QByteArray()));
    QCOMPARE(perform(c), body);
    QCOMPARE(c.statusCode(), code);
    QCOMPARE(c.statusText(), text);
}

void TestCurlHelper::upload() {
    QByteArray data;
    // 70000 bytes of i*13 truncated to char, which is more than a small single buffer.
    for (int i = 0; i < 70000; ++i) data.append(char(i * 13));
    QBuffer in(&data);
    QVERIFY(in.open(QIODevice::ReadOnly));
    CURLHelper c;
    // Uploading from a device with a stated size goes out as PUT, as X-Method shows. totalSent
    // must count exactly data.size() bytes.
    QVERIFY(c.request(m_server.url("/echo"), in, data.size()));
    QCOMPARE(perform(c), data);
    QCOMPARE(c.responseHeaders().value("X-Method"), QByteArray("PUT"));
    QCOMPARE(c.totalSent(), (long long)data.size());
}

// One client used twice: the settings of the first POST must not carry over, so the second request
// must go out as a GET and report its own status.
void TestCurlHelper::clientReusedForGetAfterPost() {
    CURLHelper c;
    QVERIFY(c.request(m_server.url("/echo"), QByteArray("x")));
    QCOMPARE(perform(c), QByteArray("x"));
    QVERIFY(c.request(m_server.url("/get"), QByteArray()));
    QCOMPARE(perform(c), QByteArray("hello"));
    QCOMPARE(c.responseHeaders().value("X-Method"), QByteArray("GET"));
    QCOMPARE(c.statusCode(), 200);
}

void TestCurlHelper::errors_data() {
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("error");
    // Listens on a free ephemeral port and closes it again, so a connect to that port is refused.
    QTcpServer probe;  // a port nobody listens on once the probe is closed
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const QByteArray closedPort = QByteArray::number(probe.serverPort());
    probe.close();
    QTest::newRow("nothing listening")
        << "http://127.0.0.1:" + closedPort + "/" << curlError(CURLE_COULDNT_CONNECT);
    QTest::newRow("unknown scheme") << QByteArray("nosuch://127.0.0.1/")
                                    << curlError(CURLE_UNSUPPORTED_PROTOCOL);
    // TLS peer checks are on: a self-signed certificate is refused.
    QTest::newRow("self-signed certificate")
        << m_tlsServer.url("/get", "https") << curlError(CURLE_PEER_FAILED_VERIFICATION);
}

void TestCurlHelper::errors() {
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, error);
    CURLHelper c;
    // request() accepts even these URLs. The failure appears only when the transfer runs.
    QVERIFY(c.request(url, QByteArray()));
    c.setConnectTimeout(5);
    QCOMPARE(perform(c), "ERROR " + error);
    // After a failed transfer the status is 0 and no headers are kept.
    QCOMPARE(c.statusCode(), 0);
    QVERIFY(c.responseHeaders().isEmpty());
}

void TestCurlHelper::outputRefusesData() {
    CURLHelper c;
    QVERIFY(c.request(m_server.url("/get"), QByteArray()));
    // The body is streamed into a buffer opened read-only, so the first write is refused and
    // libcurl reports CURLE_WRITE_ERROR.
    QBuffer readOnly;
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    QByteArray error;
    // The test also fails if this warning is not printed, which proves that a write into the
    // device was attempted.
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): ReadOnly device");
    try {
        c.responseThrow(readOnly);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    QCOMPARE(error, curlError(CURLE_WRITE_ERROR));
    // What was received before the failure is still there.
    QCOMPARE(c.statusCode(), 200);
    QCOMPARE(c.responseHeaders().value("X-Key"), QByteArray("a:b"));
}

void TestCurlHelper::stopDuringTransfer_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<long long>("announced");
    // announced is the size the server announces: 4 << 20 = 4194304 bytes for /slow and 1 MiB for
    // /stall. Receiving less than that proves the transfer ended early.
    QTest::newRow("data flowing") << QByteArray("/slow") << (4LL << 20);
    QTest::newRow("stalled") << QByteArray("/stall") << (1LL << 20);
}

void TestCurlHelper::stopDuringTransfer() {
    QFETCH(QByteArray, path);
    QFETCH(long long, announced);
    CURLHelper c;
    QVERIFY(c.request(m_server.url(path.constData()), QByteArray()));
    std::atomic<bool> sawData{false};
    // This thread polls totalRecv every 5 ms for up to 60 s and then calls stop() from outside.
    // Both calls are used while perform blocks the test thread.
    std::thread stopper([&c, &sawData]() {
        QElapsedTimer t;
        t.start();
        while (c.totalRecv() == 0 && t.elapsed() < 60000) QThread::msleep(5);
        // sawData stays false only if 60 s passed with no data, and the check below then fails.
        sawData = c.totalRecv() > 0;
        c.stop();
    });
    const QByteArray result = perform(c);
    // The join comes after perform, so the lambda's references to c and sawData stay valid while
    // the thread runs.
    stopper.join();
    QVERIFY(sawData);
    // Stopped by the data callback or, while nothing arrives, by the progress callback.
    QVERIFY2(result == "ERROR " + curlError(CURLE_ABORTED_BY_CALLBACK) ||
                 result == "ERROR " + curlError(CURLE_WRITE_ERROR),
             result.left(80).constData());
    QVERIFY(c.isStopped());
    QVERIFY(c.totalRecv() > 0 && c.totalRecv() < announced);
    QCOMPARE(c.statusCode(), 200);
}

void TestCurlHelper::stopBeforeRequestHasNoEffect() {
    CURLHelper c;
    // A stop() issued before request() is cleared by the request, so it does not abort the next
    // transfer.
    c.stop();
    QVERIFY(c.isStopped());
    QVERIFY(c.request(m_server.url("/get"), QByteArray()));
    QVERIFY(!c.isStopped());
    QCOMPARE(perform(c), QByteArray("hello"));
}

void TestCurlHelper::poolReusesIdleClients() {
    // A pool of two: two acquires hand out two distinct clients.
    CURLHelperPool pool(2);
    QSharedPointer<CURLHelper> a = pool.acquire();
    QSharedPointer<CURLHelper> b = pool.acquire();
    QVERIFY(a && b && a != b);
    pool.release(a);
    QSharedPointer<CURLHelper> again = pool.acquire();
    // A released client is handed out again as the same object, not as a new one.
    QCOMPARE(again, a);
    QVERIFY(again->request(m_server.url("/get"), QByteArray()));
    QCOMPARE(perform(*again), QByteArray("hello"));
    // A third client waits until one is given back.
    std::atomic<bool> got{false};
    // Both clients are taken, so this acquire blocks. The 50 ms sleep lets it reach the wait, and
    // got still being false shows it has not returned. Releasing b lets it go on.
    std::thread waiter([&pool, &got]() {
        QSharedPointer<CURLHelper> c = pool.acquire();
        got = true;
        pool.release(c);
    });
    QThread::msleep(50);
    QVERIFY(!got);
    pool.release(b);
    waiter.join();
    QVERIFY(got);
    // Each client taken from the pool goes back, since the waiter released the one it got.
    pool.release(again);
}

TLX_TEST_MAIN(TestCurlHelper)
#include "tst_curlhelper.moc"
