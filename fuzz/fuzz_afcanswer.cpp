// The AFC client's operations on whatever a phone answers: status codes of any value (also
// above the codes the library names), data lists without their closing zero, file handles,
// unknown answer kinds, packet numbers that do not match and connections that end. Every
// operation answers false, empty or an invalid record; nothing may crash or read past what
// came.
//
// A stand-in for usbmuxd on a socket of its own lists one phone and connects the client to a
// peer that answers each AFC request with the next answer of the input:
//   [kind byte] then, by kind % 9: 0 status [8 bytes], 1 data [2-byte length][bytes],
//   2 file handle [8 bytes], 3 position [8 bytes], 4 any operation [8 bytes][1-byte length]
//   [bytes], 5 status under another packet number, 6 data split anywhere between the header's
//   two parts [1 byte][2-byte length][bytes], 7 a header shorter than a header, 8 the
//   connection ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include "device/DeviceHandles.h"
#include "device/mobiledevice_afc.h"

namespace {

const char kUdid[] = "00008020-001A2B3C4D5E6F70";
const uint32_t kDeviceId = 7;
const uint16_t kPort = 0x1234;

bool readAll(int fd, void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, size_t n) {
    const auto* p = static_cast<const char*>(buffer);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t getLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The next answers of the current input.
struct Answers {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t take(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes && size > 0; ++i, ++data, --size) v |= uint64_t(*data) << (8 * i);
        return v;
    }
    std::string bytes(size_t n) {
        n = n < size ? n : size;
        std::string s(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return s;
    }
};

std::string afcPacket(uint64_t num, uint64_t op, const std::string& params, const std::string& payload,
                      uint64_t thisLength) {
    std::string out("CFA6LPAA");
    putLe(out, 40 + params.size() + payload.size(), 8);
    putLe(out, thisLength, 8);
    putLe(out, num, 8);
    putLe(out, op, 8);
    return out + params + payload;
}

// Serves one AFC connection from the input; ends when the input or the client does.
void serveAfc(int fd, Answers& in) {
    for (;;) {
        unsigned char head[40];
        if (!readAll(fd, head, sizeof head)) return;
        const uint64_t entire = getLe(head + 8, 8);
        const uint64_t num = getLe(head + 24, 8);
        if (entire < 40 || entire > (64u << 20)) return;
        for (uint64_t left = entire - 40; left > 0;) {
            char sink[4096];
            const size_t n = left < sizeof sink ? size_t(left) : sizeof sink;
            if (!readAll(fd, sink, n)) return;
            left -= n;
        }
        if (in.size == 0) return;
        std::string answer;
        // An answer the client does not read to its end leaves the stream out of step: the
        // connection then ends after it, as a phone that lost track would.
        bool last = false;
        const uint64_t kind = in.take(1);
        switch (kind % 9) {
            case 0: {
                std::string code;
                putLe(code, in.take(8), 8);
                answer = afcPacket(num, 1, code, std::string(), 48);
                break;
            }
            case 1: {
                const std::string payload = in.bytes(size_t(in.take(2)));
                answer = afcPacket(num, 2, std::string(), payload, 40);
                break;
            }
            case 2:
            case 3: {
                const uint64_t op = kind % 9 == 2 ? 0x0E : 0x13;
                std::string value;
                putLe(value, in.take(8), 8);
                answer = afcPacket(num, op, value, std::string(), 48);
                break;
            }
            case 4: {
                const uint64_t op = in.take(8);
                const std::string payload = in.bytes(size_t(in.take(1)));
                answer = afcPacket(num, op, std::string(), payload, 40);
                break;
            }
            case 5: {
                std::string code;
                putLe(code, 0, 8);
                answer = afcPacket(num + 1 + in.take(1), 1, code, std::string(), 48);
                last = true;
                break;
            }
            case 6: {
                // The header's first part ends anywhere inside the answer. One whose first part
                // claims more than the whole answer is left out: libimobiledevice 1.3.0 itself
                // then reads a directory answer past its buffer, before anything of ours runs.
                const uint64_t split = in.take(1);
                const std::string payload = in.bytes(size_t(in.take(2)));
                answer = afcPacket(num, 2, std::string(), payload, 40 + split % (payload.size() + 1));
                break;
            }
            case 7:
                answer = afcPacket(num, 1, std::string(8, '\0'), std::string(), in.take(1) % 40);
                last = true;
                break;
            default:
                return;
        }
        if (!writeAll(fd, answer.data(), answer.size()) || last) return;
    }
}

// usbmuxd's framing: [length][version 1][message 8: property list][tag], then XML.
bool sendMux(int fd, plist_t message, uint32_t tag) {
    char* xml = nullptr;
    uint32_t n = 0;
    plist_to_xml(message, &xml, &n);
    std::string out;
    putLe(out, 16 + n, 4);
    putLe(out, 1, 4);
    putLe(out, 8, 4);
    putLe(out, tag, 4);
    out.append(xml, n);
    free(xml);
    return writeAll(fd, out.data(), out.size());
}

plist_t deviceEntry() {
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, "DeviceID", plist_new_uint(kDeviceId));
    plist_dict_set_item(props, "SerialNumber", plist_new_string(kUdid));
    plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
    plist_dict_set_item(props, "LocationID", plist_new_uint(0));
    plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "DeviceID", plist_new_uint(kDeviceId));
    plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(entry, "Properties", props);
    return entry;
}

struct Mux {
    QTemporaryDir dir;
    int listener = -1;
    std::mutex lock;
    std::condition_variable changed;
    Answers input;
    bool serving = false;  // an AFC connection is open on the current input
    IdeviceHandle device;

    Mux() {
        const QByteArray path = dir.path().toUtf8() + "/usbmuxd";
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (listener < 0 || size_t(path.size()) >= sizeof addr.sun_path) std::abort();
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 8) != 0)
            std::abort();
        qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + path);
        std::thread([this] { acceptLoop(); }).detach();
        if (idevice_new_with_options(handleOut(device), kUdid, IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
            std::abort();
    }

    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serveMux(fd);
            ::close(fd);
        }
    }

    void serveMux(int fd) {
        for (;;) {
            unsigned char head[16];
            if (!readAll(fd, head, sizeof head)) return;
            const uint32_t length = uint32_t(getLe(head, 4));
            const uint32_t tag = uint32_t(getLe(head + 12, 4));
            if (length < 16 || length > (1u << 20)) return;
            std::string body(length - 16, '\0');
            if (!readAll(fd, &body[0], body.size())) return;
            plist_t request = nullptr;
            plist_from_xml(body.data(), uint32_t(body.size()), &request);
            char* kind = nullptr;
            if (plist_t t = request ? plist_dict_get_item(request, "MessageType") : nullptr)
                plist_get_string_val(t, &kind);
            const std::string type = kind ? kind : "";
            free(kind);
            if (request) plist_free(request);
            plist_t reply = plist_new_dict();
            if (type == "ListDevices") {
                plist_t list = plist_new_array();
                plist_array_append_item(list, deviceEntry());
                plist_dict_set_item(reply, "DeviceList", list);
            } else {
                plist_dict_set_item(reply, "MessageType", plist_new_string("Result"));
                plist_dict_set_item(reply, "Number", plist_new_uint(0));
            }
            const bool sent = sendMux(fd, reply, tag);
            plist_free(reply);
            if (!sent) return;
            if (type == "Connect") {
                serveAfc(fd, input);
                std::lock_guard<std::mutex> guard(lock);
                serving = false;
                changed.notify_all();
                return;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Mux mux;
    {
        std::lock_guard<std::mutex> guard(mux.lock);
        mux.input.data = data;
        mux.input.size = size;
        mux.serving = true;
    }
    {
        mobiledevice_afc afc{QString::fromLatin1(kUdid)};
        lockdownd_service_descriptor service{kPort, 0, nullptr};
        // The client only connects here; a failure is the harness's own.
        if (afc_client_new(mux.device.get(), &service, handleOut(afc.afc)) != AFC_E_SUCCESS) std::abort();
        {
            (void)afc.fileInfo(QStringLiteral("/d/f.txt"));
            // A record comes with success and only with it, whatever the phone answered.
            _AfcFileInfo info;
            if ((afc.fileInfoStatus(QStringLiteral("/d/g.txt"), info) == AFC_E_SUCCESS) != info.isValid())
                std::abort();
            (void)afc.ls(QStringLiteral("/d"), false);
            (void)afc.ls_finfo(QStringLiteral("/d"));
            (void)afc.mkdir(QStringLiteral("/d/new"));
            (void)afc.del(QStringLiteral("/d/old"));
            (void)afc.rename(QStringLiteral("/d/a"), QStringLiteral("/d/b"));
            AfcFile file;
            if (afc.readWriteFile(QStringLiteral("/d/f.txt"), file)) {
                char buffer[300];
                const int n = file.read(buffer, sizeof buffer);
                if (n > int(sizeof buffer)) std::abort();
                const int status = file.lock(AFC_LOCK_EX);
                // Whatever number the phone answered, the lock gives one of the library's codes.
                if (!((status >= AFC_E_SUCCESS && status <= AFC_E_INTERNAL_ERROR) ||
                      (status >= AFC_E_MUX_ERROR && status <= AFC_E_DIR_NOT_EMPTY)))
                    std::abort();
                (void)file.write("abc", 3);
                file.close();
            }
            (void)afc.readFileContent(QStringLiteral("/d/g.bin"));
            afc.writeFileContent(QStringLiteral("/d/h.bin"), QByteArray(9000, 'x'));
        }
        afc.closeService();
    }
    // The peer is done with this input before the input goes away.
    std::unique_lock<std::mutex> wait(mux.lock);
    mux.changed.wait(wait, [] { return !mux.serving; });
    return 0;
}
