// The property-list channel over a pipe pair, with the other end played by a thread of
// the test that uses the peer's descriptors.
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>

#include "common/PlistCFType.h"
#include "device/mobiledevice_pipe.h"
#include "testutil.h"

namespace {

// The other end: runs a function on the peer's descriptors in a thread of its own.
class Peer : public QThread {
public:
    // Reads both peer descriptor texts as numbers when constructed, so the pipe's create() must
    // already have succeeded; an empty text would turn into descriptor 0 through QString::toInt.
    Peer(const mobiledevice_pipe& pipe, std::function<void(int in, int out)> body)
        : m_in(pipe.peerReadDescriptor().toInt()),
          m_out(pipe.peerWriteDescriptor().toInt()),
          m_body(std::move(body)) {}
    // Destroying a QThread that is still running aborts the program, and the bodies capture the
    // test's locals by reference, so the destructor blocks until the body has returned.
    ~Peer() override { wait(); }

protected:
    // Runs on the new thread; the body gets the descriptor the pipe's requests arrive on and the
    // one whose bytes the pipe reads as responses.
    void run() override { m_body(m_in, m_out); }

private:
    // The peer's read end, where the pipe's writeRequest and write output arrives.
    int m_in;
    // The peer's write end, whose bytes the pipe's readReponse and read receive.
    int m_out;
    std::function<void(int, int)> m_body;
};

// Prepends the four bytes of the qint32 as laid out in memory, in host order, followed by the
// payload; the length is passed separately so a frame can state a length the payload does not
// match. Example: framed("abc", 3) is 7 bytes, the first four holding 3.
QByteArray framed(const QByteArray& payload, qint32 length) {
    return QByteArray(reinterpret_cast<const char*>(&length), 4) + payload;
}

// The honest frame, where the stated length is the payload's own size.
QByteArray framed(const QByteArray& payload) {
    return framed(payload, payload.size());
}

// Loops because write on a pipe may take fewer bytes than asked; on an error or a zero return it
// gives up without any report, and callers do not check.
void writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n <= 0) return;
        p += n;
        left -= n;
    }
}

// The bytes waiting on fd now (without waiting for more).
QByteArray drain(int fd) {
    // Collects everything readable right now, in chunks of up to 4096 bytes.
    QByteArray got;
    char buf[4096];
    // A poll timeout of 0 returns at once, so the loop ends as soon as no more bytes are waiting
    // instead of blocking.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 means the write end is closed; a negative one is an error; either ends the
        // loop with what was gathered.
        if (n <= 0) break;
        got.append(buf, int(n));
    }
    return got;
}

// The non-ASCII string checks that text survives the round trip, and the 3000 bytes of data make
// the encoded list longer than 1002 bytes, so the split in responseInPieces leaves a non-empty
// third piece.
PlistCFType sampleDict() {
    PlistCFType d = PlistCFType::createCFDictionary();
    d.put("Command", PlistCFType::createCFString("Hello ✓"));
    d.put("Data", PlistCFType::createCFData(QByteArray(3000, 'z')));
    return d;
}

}  // namespace

class TestDevicePipe : public QObject {
    Q_OBJECT

private slots:
    void createAndClose();
    void requestAndResponse_data();
    void requestAndResponse();
    void responseInPieces();
    void refusedResponses_data();
    void refusedResponses();
    void timeOuts();
    void closedPeer();
    void rawReadAndWrite();
};

// Before create() the peer texts are empty and every transfer fails at once, yet connect() still
// returns true; after close() the descriptors are shut but their texts remain.
void TestDevicePipe::createAndClose() {
    mobiledevice_pipe pipe(1000);
    QVERIFY(pipe.peerReadDescriptor().isEmpty());
    QVERIFY(pipe.connect());
    // Nothing is open yet: every transfer fails at once.
    QCOMPARE(pipe.read(nullptr, 0), 0);
    QVERIFY(!pipe.writeRequest(sampleDict()));
    QVERIFY(pipe.readReponse().isNull());
    QVERIFY(pipe.create());
    // Greater than 2 means the pipe opened descriptors of its own rather than standard input,
    // output or error.
    QVERIFY(pipe.peerReadDescriptor().toInt() > 2);
    QVERIFY(pipe.peerWriteDescriptor().toInt() > 2);
    const int peerIn = pipe.peerReadDescriptor().toInt();
    // F_GETFD returns a non-negative flag set for an open descriptor and -1 for a closed one,
    // which is how the test sees that close() shut the peer end.
    QVERIFY(fcntl(peerIn, F_GETFD) >= 0);
    pipe.close();
    QVERIFY(fcntl(peerIn, F_GETFD) < 0);
    pipe.close();  // harmless
    QVERIFY(!pipe.writeRequest(sampleDict()));
    QVERIFY(pipe.readReponse().isNull());
    QCOMPARE(pipe.peerReadDescriptor(), QString::number(peerIn));  // the texts stay
}

void TestDevicePipe::requestAndResponse_data() {
    QTest::addColumn<bool>("binaryAnswer");
    QTest::newRow("XML answer") << false;
    QTest::newRow("binary answer") << true;
}

// The time-out of 60000 ms is far longer than the exchange needs, so only a broken exchange ends
// it.
void TestDevicePipe::requestAndResponse() {
    QFETCH(bool, binaryAnswer);
    mobiledevice_pipe pipe(60000);
    QVERIFY(pipe.create());
    QByteArray request;
    // The peer reads the 4-byte length first, then loops, since a pipe read may return fewer bytes
    // than requested.
    Peer peer(pipe, [&](int in, int out) {
        qint32 n = 0;
        if (::read(in, &n, 4) != 4) return;
        request.resize(n);
        int got = 0;
        while (got < n) {
            const ssize_t r = ::read(in, request.data() + got, size_t(n - got));
            if (r <= 0) return;
            got += int(r);
        }
        PlistCFType answer = PlistCFType::createCFDictionary();
        answer.put("Status", PlistCFType::createCFString("OK"));
        // The answer is encoded with 200 when binaryAnswer is set and 100 otherwise, so
        // readReponse is exercised with both encodings the rows name.
        writeAll(out, framed(answer.CFPropertyListToBytes(binaryAnswer ? 200 : 100)));
    });
    peer.start();
    QVERIFY(pipe.writeRequest(sampleDict()));
    const PlistCFType answer = pipe.readReponse();
    // The bound turns a hung peer into a failure instead of a hang; waiting also makes the
    // thread's writes to request visible before the checks below read it.
    QVERIFY(peer.wait(60000));
    QCOMPARE(answer.get("Status").CFStringQString(), QString("OK"));
    // The request went as XML, whole.
    QVERIFY(request.startsWith("<?xml"));
    // Parsing the captured bytes back shows the request carried every value intact, including the
    // 3000-byte data.
    const PlistCFType sent = PlistCFType::createCFPropertyList(request);
    QCOMPARE(sent.get("Command").CFStringQString(), QString("Hello ✓"));
    QCOMPARE(sent.get("Data").CFDataBytes(), QByteArray(3000, 'z'));

    // A null request writes nothing.
    QVERIFY(pipe.writeRequest(PlistCFType()));
    QVERIFY(drain(pipe.peerReadDescriptor().toInt()).isEmpty());
}

// The peer sends the frame in three writes 50 ms apart: bytes 0–1 (half the length), bytes 2–1001,
// then the rest, so readReponse must keep reading across partial arrivals of both the header and
// the payload.
void TestDevicePipe::responseInPieces() {
    mobiledevice_pipe pipe(60000);
    QVERIFY(pipe.create());
    const QByteArray whole = framed(sampleDict().CFPropertyListToBytes(100));
    Peer peer(pipe, [&](int, int out) {
        // Split inside the length and inside the payload.
        writeAll(out, whole.left(2));
        QThread::msleep(50);
        writeAll(out, whole.mid(2, 1000));
        QThread::msleep(50);
        writeAll(out, whole.mid(1002));
    });
    peer.start();
    const PlistCFType answer = pipe.readReponse();
    QCOMPARE(answer.get("Command").CFStringQString(), QString("Hello ✓"));
}

// Each row is a byte stream readReponse must reject, plus the bytes still unread afterwards, which
// shows how far the rejected read went. For the three bad lengths and the length just over
// kMaxResponseBytes only the 4-byte header is consumed and the tail stays; a short payload, a
// 2-byte header, text that is no list and a damaged binary list leave nothing.
void TestDevicePipe::refusedResponses_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("left");  // what stays unread after the answer
    const QByteArray plist = sampleDict().CFPropertyListToBytes(100);
    QTest::newRow("length 0") << framed(QByteArray(), 0) + "after" << QByteArray("after");
    QTest::newRow("negative length") << framed(QByteArray(), -5) + "after" << QByteArray("after");
    QTest::newRow("length far beyond the bound")
        << framed(QByteArray(), 0x7FFFFFFF) + "after" << QByteArray("after");
    QTest::newRow("just beyond the bound")
        << framed(QByteArray(), mobiledevice_pipe::kMaxResponseBytes + 1) + "x" << QByteArray("x");
    QTest::newRow("stops short") << framed(plist.left(100), plist.size()) << QByteArray();
    QTest::newRow("length cut") << QByteArray("\x10\x00", 2) << QByteArray();
    QTest::newRow("no property list") << framed("not a property list at all") << QByteArray();
    QTest::newRow("damaged binary list") << framed("bplist00\xff\xff\xff\xff\xff\xff\xff") << QByteArray();
}

void TestDevicePipe::refusedResponses() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, left);
    // The 300 ms time-out keeps the rows that wait for bytes that never come, such as "stops
    // short" and "length cut", quick.
    mobiledevice_pipe pipe(300);
    QVERIFY(pipe.create());
    // Every row is at most a few hundred bytes, so writing it whole before anything reads does not
    // block.
    writeAll(pipe.peerWriteDescriptor().toInt(), bytes);
    QVERIFY(pipe.readReponse().isNull());
    char buf[64] = {};
    // Reads exactly as many bytes as the row expects to remain and compares them; for rows
    // expecting nothing the count is 0.
    QCOMPARE(QByteArray(buf, pipe.read(buf, left.size())), left);
}

void TestDevicePipe::timeOuts() {
    // Nothing ever comes: each wait ends with the time-out.
    mobiledevice_pipe pipe(1500);
    QVERIFY(pipe.create());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(pipe.readReponse().isNull());
    const qint64 waited = clock.elapsed();
    // 1400 rather than 1500 leaves room for timer slack; the elapsed time is printed if the check
    // fails.
    QVERIFY2(waited >= 1400, qPrintable(QString::number(waited)));

    // A peer that never reads: the request fails once the pipe is full and the wait ends.
    mobiledevice_pipe full(300);
    QVERIFY(full.create());
    PlistCFType big = PlistCFType::createCFDictionary();
    // 4 << 20 is 4194304 bytes of data, which the encoded request only makes larger, so with
    // nobody reading, the write stalls and fails once the 300 ms time-out passes.
    big.put("Data", PlistCFType::createCFData(QByteArray(4 << 20, 'q')));
    QVERIFY(!full.writeRequest(big));

    // Without a limit the wait lasts until the peer answers.
    mobiledevice_pipe patient(0);
    QVERIFY(patient.create());
    Peer peer(patient, [](int, int out) {
        QThread::msleep(300);
        PlistCFType d = PlistCFType::createCFDictionary();
        d.put("Late", PlistCFType::createCFBoolean(true));
        writeAll(out, framed(d.CFPropertyListToBytes(100)));
    });
    peer.start();
    QVERIFY(patient.readReponse().get("Late").CFNumberBool(false));
}

void TestDevicePipe::closedPeer() {
    // A time-out longer than any run of these calls: they end because the peer is gone.
    mobiledevice_pipe pipe(120000);
    QVERIFY(pipe.create());
    // The other end closes both its descriptors: reads end, writes fail, nothing crashes.
    ::close(pipe.peerReadDescriptor().toInt());
    ::close(pipe.peerWriteDescriptor().toInt());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!pipe.writeRequest(sampleDict()));
    QVERIFY(pipe.readReponse().isNull());
    char buf[8];
    QCOMPARE(pipe.write("abc", 3, true), 0);
    QCOMPARE(pipe.read(buf, 8), 0);
    // Finishing well under the 120000 ms time-out shows each call ended because the other end was
    // closed, not because the wait ran out.
    QVERIFY(clock.elapsed() < 120000);
}

void TestDevicePipe::rawReadAndWrite() {
    mobiledevice_pipe pipe(1000);
    QVERIFY(pipe.create());
    // write returns the number of bytes it wrote: 5 here, and 0 for an empty buffer.
    QCOMPARE(pipe.write("hello", 5, true), 5);
    QCOMPARE(pipe.write("", 0, true), 0);
    QCOMPARE(drain(pipe.peerReadDescriptor().toInt()), QByteArray("hello"));
    // The string literal becomes a 3-byte array without its terminator.
    writeAll(pipe.peerWriteDescriptor().toInt(), "abc");
    char buf[8] = {};
    // Short on the time-out with what came.
    QCOMPARE(pipe.read(buf, 8), 3);
    QCOMPARE(QByteArray(buf, 3), QByteArray("abc"));
    QCOMPARE(pipe.read(buf, 0), 0);
}

TLX_TEST_MAIN(TestDevicePipe)
#include "tst_devicepipe.moc"
