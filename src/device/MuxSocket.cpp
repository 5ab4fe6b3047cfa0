/*
 * Finds the usbmuxd socket under a backup client and breaks it, so that a cancel need not wait for
 * the library's blocked read. clientSocket digs the descriptor out of the client's private layers,
 * or answers -1. isMuxConnection checks that a descriptor is a stream socket whose peer is the
 * usbmuxd address this process uses. breakConnection shuts that socket down and leaves its
 * descriptor number pointing at a dead socket end.
 */
#include "device/MuxSocket.h"

#include <QByteArray>
#include <QFileInfo>
#include <QString>

#include <libimobiledevice/libimobiledevice.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace muxsocket {

// The library holds a backup client's connection three private layers down (backup client ->
// device link client -> property list client -> service client -> connection), each the first
// member of the one above. That layout is the same in libimobiledevice 1.1.5 to 1.3.0; the
// call that gives a connection's socket came with 1.3.0. With any other library version the
// walk is not taken and a cancel waits for the run's next check between messages.
#if defined(TLX_IMOBILEDEVICE_VERSION) && TLX_IMOBILEDEVICE_VERSION >= 10300 && \
    TLX_IMOBILEDEVICE_VERSION <= 10300
#define TLX_CLIENT_LAYOUT_KNOWN 1
#endif

int clientSocket(mobilebackup2_client_t client) {
#ifdef TLX_CLIENT_LAYOUT_KNOWN
    if (!client) return -1;
    // Each layer's first member points to the next: this step and the two in the loop reach the
    // service client, whose first member is the connection.
    void* layer = *reinterpret_cast<void**>(client);  // device_link_service_client_t
    for (int i = 0; layer && i < 2; ++i) layer = *reinterpret_cast<void**>(layer);
    if (!layer) return -1;
    auto connection = *reinterpret_cast<idevice_connection_t*>(layer);
    int fd = -1;
    if (!connection || idevice_connection_get_fd(connection, &fd) != IDEVICE_E_SUCCESS || fd < 0) return -1;
    struct stat st;
    // A descriptor that is not a socket is refused, even when the library handed it over.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    return fd;
#else
    Q_UNUSED(client);
    return -1;
#endif
}

namespace {

// Where libusbmuxd of this process connects (its USBMUXD_SOCKET_ADDRESS rules): a UNIX
// socket path, or a host and a TCP port.
struct MuxAddress {
    QByteArray unixPath;
    QByteArray host;
    quint16 port = 0;
};

MuxAddress muxAddress() {
    MuxAddress a;
    const QByteArray env = qgetenv("USBMUXD_SOCKET_ADDRESS");
    // "UNIX:" with nothing after it falls through to the default path; "UNIX:/tmp/mux" gives
    // "/tmp/mux".
    if (env.startsWith("UNIX:") && env.size() > 5) {
        a.unixPath = env.mid(5);
        return a;
    }
    if (!env.isEmpty() && !env.startsWith("UNIX:")) {
        // The last colon splits off the port, so IPv6 colons stay in the host: "[::1]:27015" gives
        // host "::1" once the brackets are stripped, port 27015.
        const int colon = env.lastIndexOf(':');
        bool ok = false;
        const uint port = colon >= 0 ? env.mid(colon + 1).toUInt(&ok) : 0;
        QByteArray host = colon >= 0 ? env.left(colon) : QByteArray();
        if (host.startsWith('[')) host = host.mid(1, host.indexOf(']') > 0 ? host.indexOf(']') - 1 : -1);
        if (ok && port > 0 && port < 65536 && !host.isEmpty()) {
            a.host = host;
            a.port = quint16(port);
            return a;
        }
    }
    // No variable, a bad port or an empty host all end here.
    a.unixPath = "/var/run/usbmuxd";
    return a;
}

bool samePath(const QByteArray& a, const QByteArray& b) {
    if (a == b) return true;
    const QString ca = QFileInfo(QString::fromLocal8Bit(a)).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so two such paths match only when
    // their bytes are equal.
    return !ca.isEmpty() && ca == QFileInfo(QString::fromLocal8Bit(b)).canonicalFilePath();
}

bool sameAddress(const sockaddr* x, const sockaddr* y) {
    if (x->sa_family != y->sa_family) return false;
    // Only the addresses are compared; the caller has already matched the port.
    if (x->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(x)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(y)->sin_addr.s_addr;
    if (x->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(x)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(y)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

}  // namespace

bool isMuxConnection(int fd) {
    if (fd < 0) return false;
    int type = 0;
    socklen_t typeLen = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM) return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    const MuxAddress mux = muxAddress();
    if (peer.ss_family == AF_UNIX) {
        if (mux.unixPath.isEmpty()) return false;
        const auto* un = reinterpret_cast<const sockaddr_un*>(&peer);
        // The returned length may leave sun_path unterminated, so the name is measured within both
        // that length and the array. An unnamed peer gives an empty path and is refused.
        const size_t room = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        const QByteArray path(un->sun_path, int(strnlen(un->sun_path, qMin(room, sizeof(un->sun_path)))));
        return !path.isEmpty() && samePath(path, mux.unixPath);
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return false;
    // A TCP peer while this process's usbmuxd is a UNIX path is not the mux.
    if (mux.port == 0) return false;
    const quint16 peerPort =
        ntohs(peer.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&peer)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peerPort != mux.port) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The host is resolved on each call, and a match with any of its addresses counts.
    if (getaddrinfo(mux.host.constData(), nullptr, &hints, &found) != 0) return false;
    bool same = false;
    for (addrinfo* ai = found; ai && !same; ai = ai->ai_next)
        same = sameAddress(ai->ai_addr, reinterpret_cast<const sockaddr*>(&peer));
    freeaddrinfo(found);
    return same;
}

void breakConnection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    int pair[2] = {-1, -1};
    // The descriptor number stays open: dup3 puts a socket-pair end in its place, so that the
    // library's later close of fd cannot close an unrelated descriptor that reused the number. If
    // the pair cannot be made, only the shutdown is done.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    ::close(pair[1]);
    ::dup3(pair[0], fd, O_CLOEXEC);
    ::close(pair[0]);
}

}  // namespace muxsocket
