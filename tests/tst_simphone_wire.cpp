// The simulated iPhone on the wire: its answers carry the framing, plist format, keys and
// value types of frames captured from real phones, and malformed requests get an error or
// a closed connection, are recorded, and leave the phone running. These tests read the
// wire, so they switch the phone's TLS off.
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QtTest>

#include <plist/plist.h>

#include <cstdlib>

#include "simphone/simphone.h"
#include "testutil.h"

namespace {

// Encodes v as four little-endian bytes, least significant first, so 0x01020304 becomes 04 03 02
// 01; usbmuxd headers and AFC fields are built from it.
QByteArray le32(uint32_t v) {
    QByteArray b(4, 0);
    for (int i = 0; i < 4; ++i) b[i] = char((v >> (8 * i)) & 0xff);
    return b;
}
// Encodes v as four big-endian bytes, most significant first; used for the 4-byte length that
// prefixes each lockdown and service plist.
QByteArray be32(uint32_t v) {
    QByteArray b(4, 0);
    for (int i = 0; i < 4; ++i) b[3 - i] = char((v >> (8 * i)) & 0xff);
    return b;
}
// Reads the four bytes at `at` as little-endian by folding from the highest byte down; the caller
// must ensure at+4 bytes exist.
uint32_t readLe32(const QByteArray& b, int at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uchar(b.at(at + i));
    return v;
}
// Reads four big-endian bytes at `at`, the inverse of be32.
uint32_t readBe32(const QByteArray& b, int at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | uchar(b.at(at + i));
    return v;
}
// Reads eight little-endian bytes at `at`, as the AFC header's 64-bit fields are laid out.
uint64_t readLe64(const QByteArray& b, int at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | uchar(b.at(at + i));
    return v;
}

// Serialises p to XML and then frees p, so it takes ownership: callers pass a freshly built plist
// and must not use or free it afterwards.
QByteArray toXml(plist_t p) {
    char* xml = nullptr;
    uint32_t n = 0;
    plist_to_xml(p, &xml, &n);
    QByteArray out(xml, int(n));
    free(xml);
    plist_free(p);
    return out;
}

// Picks the binary or the XML parser by the "bplist00" prefix, so answers in either format can be
// compared; the caller owns the result and frees it with plist_free.
plist_t parse(const QByteArray& data) {
    plist_t p = nullptr;
    if (data.startsWith("bplist00"))
        plist_from_bin(data.constData(), uint32_t(data.size()), &p);
    else
        plist_from_xml(data.constData(), uint32_t(data.size()), &p);
    return p;
}

// key -> plist type of a dictionary.
QMap<QString, int> keyTypes(plist_t dict) {
    // Records each key with its node type, not its value, so comparing two maps checks that both
    // dictionaries have the same keys with the same types while values may differ.
    QMap<QString, int> out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t v = nullptr;
        plist_dict_next_item(dict, it, &key, &v);
        // The iterator signals the end by handing back a null key; each returned key is malloc'd
        // and freed once inserted.
        if (!key) break;
        out.insert(QString::fromUtf8(key), int(plist_get_node_type(v)));
        free(key);
    }
    free(it);
    return out;
}

// Yields an empty string when no string comes back for the key, so a missing key compares equal to
// an empty one.
QString stringOf(plist_t dict, const char* key) {
    char* s = nullptr;
    plist_get_string_val(plist_dict_get_item(dict, key), &s);
    const QString out = QString::fromUtf8(s ? s : "");
    free(s);
    return out;
}

// Loads a frame captured from a real phone from the test fixtures; the name is the file's base
// name.
QByteArray frame(const QString& name) {
    return testutil::readFile(testutil::testsPath("fixtures/phone_frames/" + name + ".bin"));
}

// A raw connection to the phone's usbmuxd socket.
struct Wire {
    QLocalSocket s;
    // Waits up to 30 seconds for the phone's socket to accept the connection.
    bool open(const SimPhone& phone) {
        s.connectToServer(phone.socketPath());
        return s.waitForConnected(30000);
    }
    // Collects exactly n bytes, never asking for more than remain, so bytes of a following frame
    // stay in the socket; it gives up after 60 seconds or when the socket disconnects, and returns
    // false on a short read.
    bool read(int n, QByteArray* out) {
        out->clear();
        QElapsedTimer t;
        t.start();
        while (out->size() < n && t.elapsed() < 60000) {
            // With nothing buffered it waits in 500 ms steps; a timeout while still connected just
            // loops again until the overall limit.
            if (!s.bytesAvailable() && !s.waitForReadyRead(500)) {
                if (s.state() != QLocalSocket::ConnectedState) break;
                continue;
            }
            out->append(s.read(n - out->size()));
        }
        return out->size() == n;
    }
    // True when the phone closed the connection (nothing more comes).
    bool closedByPhone() {
        QElapsedTimer t;
        t.start();
        // Any byte arriving counts as the connection staying open; staying connected and silent
        // for the whole 60 seconds also returns false.
        while (t.elapsed() < 60000) {
            if (s.state() != QLocalSocket::ConnectedState) return true;
            if (s.bytesAvailable()) return false;
            s.waitForReadyRead(200);
        }
        return false;
    }
    void write(const QByteArray& b) {
        s.write(b);
        s.waitForBytesWritten(30000);
    }
    // The first word counts the 16 header bytes too, so a 200-byte XML payload gives a length of
    // 216; the next two words are the constant 1 and 8, and tag is echoed back in the answer.
    void muxSend(plist_t msg, uint32_t tag) {
        const QByteArray xml = toXml(msg);
        write(le32(16 + uint32_t(xml.size())) + le32(1) + le32(8) + le32(tag) + xml);
    }
    // The header (length, version, message, tag) and payload of one usbmuxd answer.
    bool muxRecv(QList<uint32_t>* header, QByteArray* payload) {
        QByteArray h;
        if (!read(16, &h)) return false;
        *header = {readLe32(h, 0), readLe32(h, 4), readLe32(h, 8), readLe32(h, 12)};
        // A declared length below 16 fails at once instead of asking read for a negative count.
        return header->at(0) >= 16 && read(int(header->at(0)) - 16, payload);
    }
    void plSend(plist_t msg) {
        const QByteArray xml = toXml(msg);
        // Lockdown and service frames carry only a 4-byte big-endian payload length before the
        // plist.
        write(be32(uint32_t(xml.size())) + xml);
    }
    bool plRecv(QByteArray* payload) {
        QByteArray h;
        return read(4, &h) && read(int(readBe32(h, 0)), payload);
    }
    // Sends a usbmuxd Connect with tag 3 and succeeds only when the answer's Number is 0.
    bool connectPort(uint32_t deviceId, uint16_t port) {
        plist_t c = plist_new_dict();
        plist_dict_set_item(c, "MessageType", plist_new_string("Connect"));
        plist_dict_set_item(c, "DeviceID", plist_new_uint(deviceId));
        // Swaps the two bytes of port, so 62078 (0xF27E) is sent as 0x7EF2.
        plist_dict_set_item(c, "PortNumber", plist_new_uint(uint16_t((port >> 8) | (port << 8))));
        muxSend(c, 3);
        QList<uint32_t> h;
        QByteArray p;
        if (!muxRecv(&h, &p)) return false;
        plist_t r = parse(p);
        // Starts at 1 so an answer without a Number key counts as a failure.
        uint64_t number = 1;
        plist_get_uint_val(plist_dict_get_item(r, "Number"), &number);
        plist_free(r);
        return number == 0;
    }
    // One lockdown request on a connected port; the answer's payload.
    QByteArray request(const char* name, std::initializer_list<std::pair<const char*, plist_t>> args = {}) {
        // plist_dict_set_item takes ownership of each argument value, so callers build values
        // inline and never free them.
        plist_t r = plist_new_dict();
        plist_dict_set_item(r, "Request", plist_new_string(name));
        for (const auto& a : args) plist_dict_set_item(r, a.first, a.second);
        plSend(r);
        QByteArray p;
        // A failed read is not reported; the caller then gets an empty payload.
        plRecv(&p);
        return p;
    }
};

uint32_t deviceIdOf(const SimPhone& phone) {
    // Asks the simulated phone through its control channel for the device id that usbmuxd Connect
    // messages must name.
    return uint32_t(phone.control({{"cmd", "device_id"}}).value("device_id").toInt());
}

// A phone whose services speak in plain (reading their frames needs that), with a lockdown
// session through which services start.
struct PlainSession {
    SimPhone phone;
    Wire lockdown;

    // Pairs and opens the session; the phone must not turn it to TLS. Its AFC folder holds
    // "Books".
    void start() {
        // These checks return only from start, not from the test, so every caller checks
        // QTest::currentTestFailed right after calling it.
        QVERIFY2(phone.start(), qPrintable(phone.errorString()));
        // TLS is switched off before the session starts, so StartSession must answer with
        // EnableSessionSSL false and the services stay readable.
        QVERIFY(phone.command({{"cmd", "tls"}, {"on", false}}));
        // seed_pair supplies the host id that StartSession must present.
        const QString hostId = phone.control({{"cmd", "seed_pair"}}).value("host_id").toString();
        QVERIFY(QDir().mkpath(phone.afcDir() + "/Books"));
        QVERIFY(lockdown.open(phone));
        QVERIFY(lockdown.connectPort(deviceIdOf(phone), 62078));
        plist_t answer = parse(
            lockdown.request("StartSession", {{"HostID", plist_new_string(hostId.toUtf8().constData())}}));
        // Starts at 1 so a missing EnableSessionSSL key fails the comparison below.
        uint8_t ssl = 1;
        plist_get_bool_val(plist_dict_get_item(answer, "EnableSessionSSL"), &ssl);
        plist_free(answer);
        QCOMPARE(ssl, uint8_t(0));
    }

    // The port of a service started on the session.
    uint16_t startService(const char* service) {
        plist_t a = parse(lockdown.request("StartService", {{"Service", plist_new_string(service)}}));
        // Stays 0 if the answer has no Port key, in which case the connection that follows is
        // refused.
        uint64_t port = 0;
        plist_get_uint_val(plist_dict_get_item(a, "Port"), &port);
        plist_free(a);
        return uint16_t(port);
    }

    // Connects w to a service started on the session.
    bool openService(Wire& w, const char* service) {
        // The port comes back from StartService as a plain number; connectPort byte-swaps it for
        // the usbmuxd Connect.
        return w.open(phone) && w.connectPort(deviceIdOf(phone), startService(service));
    }
};

// One AFC request: the header (whole length, header length, packet number, operation) and a path.
QByteArray afcPacket(uint64_t number, uint64_t operation, const QByteArray& path) {
    // Eight fixed bytes, then four 64-bit little-endian fields, each written as two le32 halves,
    // make the 40-byte header.
    QByteArray req("CFA6LPAA");
    // Both lengths include the path, so "/Books\0" (7 bytes) gives 47 for each.
    for (uint64_t v : {uint64_t(40 + path.size()), uint64_t(40 + path.size()), number, operation})
        req += le32(uint32_t(v)) + le32(uint32_t(v >> 32));
    return req + path;
}

}  // namespace

// Each slot starts its own SimPhone, so the tests share no phone state.
class TestSimPhoneWire : public QObject {
    Q_OBJECT

private slots:
    void usbmuxdAndLockdownFramesAsARealPhone();
    void installationProxyFramesAsARealPhone();
    void afcFileInfoAsARealPhone();
    void afcStatusAsARealPhone();
    void malformedRequestsAreRefusedAndRecorded();
};

void TestSimPhoneWire::usbmuxdAndLockdownFramesAsARealPhone() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    Wire w;
    QVERIFY(w.open(phone));
    plist_t list = plist_new_dict();
    plist_dict_set_item(list, "MessageType", plist_new_string("ListDevices"));
    w.muxSend(list, 0);
    QList<uint32_t> h;
    QByteArray p;
    QVERIFY(w.muxRecv(&h, &p));
    const QByteArray real = frame("usbmuxlistdevicemessage");
    // Same framing: the whole length, protocol version 1, a plist message, the request's tag.
    QCOMPARE(h.at(0), uint32_t(16 + p.size()));
    QCOMPARE(h.at(1), readLe32(real, 4));
    QCOMPARE(h.at(2), readLe32(real, 8));
    QCOMPARE(h.at(3), readLe32(real, 12));
    QVERIFY(p.startsWith("<?xml") && real.mid(16).startsWith("<?xml"));
    plist_t mine = parse(p), theirs = parse(real.mid(16));
    // Only the first device of each list is compared, by key types, both at its top level and
    // inside Properties.
    plist_t mineDev = plist_array_get_item(plist_dict_get_item(mine, "DeviceList"), 0);
    plist_t theirDev = plist_array_get_item(plist_dict_get_item(theirs, "DeviceList"), 0);
    QCOMPARE(keyTypes(mineDev), keyTypes(theirDev));
    QCOMPARE(keyTypes(plist_dict_get_item(mineDev, "Properties")),
             keyTypes(plist_dict_get_item(theirDev, "Properties")));
    QCOMPARE(stringOf(mineDev, "MessageType"), stringOf(theirDev, "MessageType"));
    plist_free(mine);
    plist_free(theirs);
    // The ListDevices connection is closed first; a fresh connection is used for the Connect.
    w.s.disconnectFromServer();

    // Connect to lockdown, then QueryType and GetValue on that connection.
    Wire l;
    QVERIFY(l.open(phone));
    plist_t c = plist_new_dict();
    plist_dict_set_item(c, "MessageType", plist_new_string("Connect"));
    plist_dict_set_item(c, "DeviceID", plist_new_uint(deviceIdOf(phone)));
    plist_dict_set_item(c, "PortNumber", plist_new_uint(0x7ef2));  // 62078 in network order
    l.muxSend(c, 1);
    QVERIFY(l.muxRecv(&h, &p));
    const QByteArray realConnect = frame("usbmuxconnectmessage");
    QCOMPARE(h.at(1), readLe32(realConnect, 4));
    QCOMPARE(h.at(2), readLe32(realConnect, 8));
    // The tag sent with the Connect, 1, must come back unchanged.
    QCOMPARE(h.at(3), uint32_t(1));
    mine = parse(p);
    theirs = parse(realConnect.mid(16));
    QCOMPARE(keyTypes(mine), keyTypes(theirs));
    QCOMPARE(stringOf(mine, "MessageType"), QString("Result"));
    plist_free(mine);
    plist_free(theirs);

    for (const char* name : {"lockdownquerytypemessage", "lockdowngetvaluemessage"}) {
        const QByteArray realAnswer = frame(name);
        // The name selects the request whose answer the fixture holds: QueryType takes no
        // arguments, GetValue asks for ProductVersion.
        const QByteArray got = QByteArray(name) == "lockdownquerytypemessage"
                                   ? l.request("QueryType")
                                   : l.request("GetValue", {{"Key", plist_new_string("ProductVersion")}});
        // Checks that the fixture itself is one lockdown frame, its big-endian length covering
        // every byte after the first four.
        QCOMPARE(readBe32(realAnswer, 0), uint32_t(realAnswer.size() - 4));
        QVERIFY(got.startsWith("<?xml") && realAnswer.mid(4).startsWith("<?xml"));
        mine = parse(got);
        theirs = parse(realAnswer.mid(4));
        QCOMPARE(keyTypes(mine), keyTypes(theirs));
        QCOMPARE(stringOf(mine, "Request"), stringOf(theirs, "Request"));
        plist_free(mine);
        plist_free(theirs);
    }
}

void TestSimPhoneWire::installationProxyFramesAsARealPhone() {
    PlainSession l;
    l.start();
    if (QTest::currentTestFailed()) return;

    // The installation proxy: a page, then Complete, both binary, with a phone's keys.
    Wire ip;
    QVERIFY(l.openService(ip, "com.apple.mobile.installation_proxy"));
    plist_t browse = plist_new_dict();
    plist_dict_set_item(browse, "Command", plist_new_string("Browse"));
    ip.plSend(browse);
    const QByteArray real = frame("installationproxylistmessage");
    // The fixture holds two frames back to back: with a first length of 100, the page is bytes 4
    // to 103, the second length sits at 104, and the Complete frame starts at 108.
    const int firstLen = int(readBe32(real, 0));
    const QByteArray realPage = real.mid(4, firstLen);
    const QByteArray realDone = real.mid(8 + firstLen, int(readBe32(real, 4 + firstLen)));
    QByteArray page, done;
    QVERIFY(ip.plRecv(&page));
    QVERIFY(page.startsWith("bplist00") && realPage.startsWith("bplist00"));
    plist_t mine = parse(page), theirs = parse(realPage);
    // The top-level keys must match exactly, while the app entries below are checked only where
    // both sides have the key.
    QCOMPARE(keyTypes(mine), keyTypes(theirs));
    // Every key of the simulated app has the type the real one gives it.
    const QMap<QString, int> realApp =
        keyTypes(plist_array_get_item(plist_dict_get_item(theirs, "CurrentList"), 0));
    const QMap<QString, int> myApp =
        keyTypes(plist_array_get_item(plist_dict_get_item(mine, "CurrentList"), 0));
    // Keys present on one side only are allowed; each shared key must have the same plist type,
    // and a mismatch is reported by key name.
    for (auto it = myApp.begin(); it != myApp.end(); ++it)
        if (realApp.contains(it.key())) QVERIFY2(realApp.value(it.key()) == it.value(), qPrintable(it.key()));
    plist_free(mine);
    plist_free(theirs);
    QVERIFY(ip.plRecv(&done));
    QVERIFY(done.startsWith("bplist00") && realDone.startsWith("bplist00"));
    mine = parse(done);
    theirs = parse(realDone);
    QCOMPARE(keyTypes(mine), keyTypes(theirs));
    QCOMPARE(stringOf(mine, "Status"), QString("Complete"));
    plist_free(mine);
    plist_free(theirs);
}

void TestSimPhoneWire::afcFileInfoAsARealPhone() {
    PlainSession l;
    l.start();
    if (QTest::currentTestFailed()) return;

    // AFC: the file information of a folder.
    Wire afc;
    QVERIFY(l.openService(afc, "com.apple.afc"));
    afc.write(afcPacket(0, 0x0A, QByteArray("/Books\0", 7)));
    QByteArray head, body;
    QVERIFY(afc.read(40, &head));
    // The second header field is the whole length, so the body is that length minus the 40 header
    // bytes.
    QVERIFY(afc.read(int(readLe64(head, 8)) - 40, &body));
    const QByteArray realInfo = frame("afcfileinforesponse");
    // The first eight bytes are the fixed AFC marker, which must match the capture exactly.
    QCOMPARE(head.left(8), realInfo.left(8));
    QCOMPARE(readLe64(head, 8), uint64_t(40 + body.size()));
    QCOMPARE(readLe64(head, 16), readLe64(realInfo, 16));  // the header's own length
    // The packet number at offset 24 is skipped, since the capture's need not equal the 0 sent
    // here.
    QCOMPARE(readLe64(head, 32), readLe64(realInfo, 32));  // a data answer
    auto pairs = [](const QByteArray& b) {
        // The body is NUL-separated key and value strings; a trailing empty piece from the final
        // NUL is dropped, so "a\0b\0c\0d\0" gives keys a and c with values b and d, and an
        // unpaired last piece is ignored.
        QList<QByteArray> parts = b.split('\0');
        if (!parts.isEmpty() && parts.last().isEmpty()) parts.removeLast();
        QStringList keys;
        QMap<QString, QString> values;
        for (int i = 0; i + 1 < parts.size(); i += 2) {
            keys << QString(parts[i]);
            values.insert(parts[i], parts[i + 1]);
        }
        return std::make_pair(keys, values);
    };
    const auto minePairs = pairs(body), realPairs = pairs(realInfo.mid(40));
    // Keys are compared in order, so the simulated phone must list them in the sequence the real
    // one does.
    QCOMPARE(minePairs.first, realPairs.first);
    QCOMPARE(minePairs.second.value("st_ifmt"), realPairs.second.value("st_ifmt"));
    // Modification times must have the same number of characters and no decimal point, while their
    // values may differ.
    QCOMPARE(minePairs.second.value("st_mtime").size(), realPairs.second.value("st_mtime").size());
    QVERIFY(!minePairs.second.value("st_mtime").contains('.'));
}

void TestSimPhoneWire::afcStatusAsARealPhone() {
    PlainSession l;
    l.start();
    if (QTest::currentTestFailed()) return;

    // A status answer (a folder made) as the phone frames it: the status in the header part.
    Wire afc;
    QVERIFY(l.openService(afc, "com.apple.afc"));
    afc.write(afcPacket(1, 0x09, QByteArray("/Books/new\0", 11)));
    QByteArray status;
    // A status answer has a fixed size of 48 bytes, the 40-byte header plus one 8-byte field.
    QVERIFY(afc.read(48, &status));
    const QByteArray realStatus = frame("afcsuccessresponse");
    // Bytes 0 to 23 (marker and both lengths) and everything from 32 on must match the capture;
    // bytes 24 to 31, the packet number, are checked separately because this request used 1.
    QCOMPARE(status.left(24), realStatus.left(24));
    QCOMPARE(status.mid(32), realStatus.mid(32));
    QCOMPARE(readLe64(status, 24), uint64_t(1));
    // The answer alone is not enough: the folder must also exist in the phone's AFC directory.
    QVERIFY(QFileInfo(l.phone.afcDir() + "/Books/new").isDir());
}

void TestSimPhoneWire::malformedRequestsAreRefusedAndRecorded() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "tls"}, {"on", false}}));
    // The pair record is seeded here so the AFC block below can start a session with its host id.
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    {  // usbmuxd: a length below the header's is the end of that connection
        Wire w;
        QVERIFY(w.open(phone));
        // A declared length of 8 is below the 16-byte header, so the phone cannot frame a message
        // and has to drop the connection.
        w.write(le32(8) + le32(1) + le32(8) + le32(0));
        QVERIFY(w.closedByPhone());
    }
    {  // usbmuxd: a plist that is no dictionary, then bytes that are no plist
        Wire w;
        QVERIFY(w.open(phone));
        w.muxSend(plist_new_array(), 4);
        QList<uint32_t> h;
        QByteArray p;
        QVERIFY(w.muxRecv(&h, &p));
        plist_t r = parse(p);
        uint64_t number = 0;
        plist_get_uint_val(plist_dict_get_item(r, "Number"), &number);
        plist_free(r);
        // A non-dictionary plist still gets an answer, with a nonzero Number, and the connection
        // stays open for the next message.
        QVERIFY(number != 0);
        const QByteArray junk("no plist at all");
        // A well-formed header with a payload that is not a plist ends the connection instead.
        w.write(le32(16 + uint32_t(junk.size())) + le32(1) + le32(8) + le32(5) + junk);
        QVERIFY(w.closedByPhone());
    }
    {  // lockdown: an array, a request of the wrong type, then a length beyond any message
        Wire l;
        QVERIFY(l.open(phone));
        QVERIFY(l.connectPort(deviceIdOf(phone), 62078));
        l.plSend(plist_new_array());
        QByteArray p;
        QVERIFY(l.plRecv(&p));
        plist_t r = parse(p);
        QCOMPARE(stringOf(r, "Error"), QString("InvalidRequest"));
        plist_free(r);
        // Domain given as an integer instead of a string must be refused like the array above,
        // with the connection still open.
        r = parse(l.request("GetValue", {{"Domain", plist_new_uint(3)}}));
        QCOMPARE(stringOf(r, "Error"), QString("InvalidRequest"));
        plist_free(r);
        // Only five payload bytes follow a length near 4 GiB, so the phone has to close the
        // connection instead of waiting for the rest.
        l.write(be32(0xFFFFFFF0u) + QByteArray("<?xml"));
        QVERIFY(l.closedByPhone());
    }
    {  // AFC: a header whose lengths contradict each other
        // pair_record reads back the pair seeded above, giving the host id StartSession needs.
        const QString hostId = phone.control({{"cmd", "pair_record"}}).value("host_id").toString();
        Wire l;
        QVERIFY(l.open(phone));
        QVERIFY(l.connectPort(deviceIdOf(phone), 62078));
        plist_free(
            parse(l.request("StartSession", {{"HostID", plist_new_string(hostId.toUtf8().constData())}})));
        plist_t a = parse(l.request("StartService", {{"Service", plist_new_string("com.apple.afc")}}));
        uint64_t port = 0;
        plist_get_uint_val(plist_dict_get_item(a, "Port"), &port);
        plist_free(a);
        Wire afc;
        QVERIFY(afc.open(phone));
        QVERIFY(afc.connectPort(deviceIdOf(phone), uint16_t(port)));
        QByteArray req("CFA6LPAA");
        // A whole length of 30 is below the 40-byte header, and the header length of 50 exceeds
        // the whole length; the phone must close rather than read on.
        for (uint64_t v : {uint64_t(30), uint64_t(50), uint64_t(0), uint64_t(0x0A)})
            req += le32(uint32_t(v)) + le32(uint32_t(v >> 32));
        afc.write(req);
        QVERIFY(afc.closedByPhone());
    }
    // Every fault is in the record, and the phone still serves a stock client.
    QStringList seen;
    // Each of the three services must have recorded at least one fault of its own kind; the list
    // of kinds found is printed on failure.
    for (const QJsonObject& r : phone.record()) {
        if (r.value("kind") == "usbmuxd" && r.contains("error")) seen << "usbmuxd";
        if (r.value("kind") == "lockdown_malformed") seen << "lockdown";
        if (r.value("kind") == "afc" && r.value("op") == "bad_length") seen << "afc";
    }
    QVERIFY2(seen.contains("usbmuxd") && seen.contains("lockdown") && seen.contains("afc"),
             qPrintable(seen.join(',')));
    // TLS is turned back on so a stock client sees a normal phone after all the malformed traffic.
    QVERIFY(phone.command({{"cmd", "tls"}, {"on", true}}));
    QString out;
    // The tool must exit with 0 and print the product version the simulated phone reports.
    QCOMPARE(runTool(phone, "ideviceinfo", {"-k", "ProductVersion"}, &out), 0);
    QCOMPARE(out.trimmed(), QString("12.4.1"));
}

QTEST_GUILESS_MAIN(TestSimPhoneWire)
#include "tst_simphone_wire.moc"
