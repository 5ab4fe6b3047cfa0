/*
 * Sets up two pipes, one for requests sent from this side and one for responses coming back, and
 * remembers the peer's descriptors. Every read and write first waits in poll() for at most the
 * time-out, restarting when a signal interrupts it, and writes are shielded from SIGPIPE. A
 * message is framed as a 4-byte length followed by XML property-list bytes; create() must run
 * before any transfer, and close() releases whatever is still open.
 */
#include "device/mobiledevice_pipe.h"

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

void closeDescriptor(int& fd) {
    // Here 0 marks a slot with no descriptor; closing resets it to 0, so a second close does
    // nothing.
    if (fd == 0) return;
    ::close(fd);
    fd = 0;
}

// write() that turns a closed reader into EPIPE for this call instead of a SIGPIPE that
// would end the process: the signal is blocked for this thread meanwhile and, when the
// write raised it, taken off again.
ssize_t writeWithoutSigpipe(int fd, const char* buffer, size_t length) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already pending did not come from this write; it is left in place for
    // whoever it belongs to.
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, buffer, length);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        const timespec none{0, 0};
        // A zero time-out consumes the SIGPIPE this write raised without waiting, retrying only
        // while interrupted.
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // errno is restored because the signal calls above can overwrite the value left by write().
    errno = error;
    return n;
}

}  // namespace

mobiledevice_pipe::mobiledevice_pipe(int timeout) : m_timeout(timeout) {}

mobiledevice_pipe::~mobiledevice_pipe() {
    close();
}

bool mobiledevice_pipe::create() {
    int first[2] = {0, 0};
    int second[2] = {0, 0};
    bool ok = ::pipe(first) == 0;
    if (ok) {
        m_responseRead = first[0];
        m_peerWrite = first[1];
        ok = ::pipe(second) == 0;
        if (ok) {
            m_peerRead = second[0];
            m_requestWrite = second[1];
            // This side's writes wait through poll(): a peer that stops reading then makes
            // a write time out instead of blocking for ever.
            const int flags = fcntl(m_requestWrite, F_GETFL);
            if (flags >= 0) fcntl(m_requestWrite, F_SETFL, flags | O_NONBLOCK);
        }
    }
    // When a pipe fails the peer descriptors are still 0, so the texts read "0".
    m_peerReadText = QString::number(m_peerRead);
    m_peerWriteText = QString::number(m_peerWrite);
    return ok;
}

mobiledevice_pipe::Wait mobiledevice_pipe::waitFor(int fd, bool forWrite) const {
    pollfd p{fd, short(forWrite ? POLLOUT : POLLIN), 0};
    if (m_timeout <= 0) {
        // With no time-out, poll waits indefinitely and is restarted after each interruption.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        return Wait::Ready;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // After an interruption only the remaining time is waited: with a 1000 ms time-out and 300
        // ms gone, the next poll gets 700 ms.
        const int left = m_timeout - int(clock.elapsed());
        const int rc = ::poll(&p, 1, left > 0 ? left : 0);
        if (rc > 0) return Wait::Ready;
        if (rc == 0) return Wait::TimedOut;
        if (errno != EINTR) return Wait::Ready;  // the system call that follows reports it
        if (left <= 0) return Wait::TimedOut;
    }
}

int mobiledevice_pipe::read(char* buffer, int length) {
    if (length < 1 || !buffer || m_responseRead == 0) return 0;
    int count = 0;
    while (count < length) {
        // The time-out applies to each wait, not to the whole read.
        if (waitFor(m_responseRead, false) == Wait::TimedOut) break;
        const ssize_t n = ::read(m_responseRead, buffer + count, size_t(length - count));
        // 0 means the peer closed its write end, so the count so far is returned short.
        if (n < 1) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        count += int(n);
    }
    return count;
}

int mobiledevice_pipe::writeAll(int fd, const char* buffer, int length) {
    int count = 0;
    while (count < length) {
        if (waitFor(fd, true) == Wait::TimedOut) break;
        const ssize_t n = writeWithoutSigpipe(fd, buffer + count, size_t(length - count));
        // The request pipe is non-blocking, so a pipe reported ready can still answer EAGAIN; the
        // loop then waits again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 1) break;
        count += int(n);
    }
    return count;
}

int mobiledevice_pipe::write(const char* buffer, int length, bool sync) {
    if (m_requestWrite == 0) return 0;
    if (length < 1 || !buffer) {
        if (sync) ::fsync(m_requestWrite);
        return 0;
    }
    const int n = writeAll(m_requestWrite, buffer, length);
    if (n < 1) return 0;
    if (sync) ::fsync(m_requestWrite);
    return n;
}

bool mobiledevice_pipe::writeRequest(const PlistCFType& request) {
    const QByteArray bytes = request.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0);
    const int n = bytes.size();
    // An empty serialization means a null request, and nothing is sent.
    if (n == 0) return true;
    if (m_requestWrite == 0) return false;
    const qint32 length = n;
    // The length goes first in host byte order, e.g. a 300-byte XML request is sent as a 4-byte
    // 300 followed by 300 bytes.
    if (writeAll(m_requestWrite, reinterpret_cast<const char*>(&length), 4) != 4) return false;
    ::fsync(m_requestWrite);
    return write(bytes.constData(), n, true) == n;
}

PlistCFType mobiledevice_pipe::readReponse() {
    qint32 length = 0;
    if (read(reinterpret_cast<char*>(&length), 4) != 4) return PlistCFType();
    // The length is checked before allocating, so a corrupt prefix cannot trigger a huge buffer.
    if (length < 1 || length > kMaxResponseBytes) return PlistCFType();
    QByteArray payload(length, Qt::Uninitialized);
    if (read(payload.data(), length) != length) return PlistCFType();
    return PlistCFType::createCFPropertyList(payload);
}

void mobiledevice_pipe::close() {
    closeDescriptor(m_responseRead);
    closeDescriptor(m_peerWrite);
    closeDescriptor(m_peerRead);
    closeDescriptor(m_requestWrite);
}
