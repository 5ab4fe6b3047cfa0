#pragma once
// A two-way channel of property lists over a pair of anonymous pipes: requests go out on
// one, responses come back on the other, each message a 4-byte length in host byte order
// followed by the property list. The other end's two descriptors are kept as decimal
// texts, to be handed to the process on that end. Every wait is bounded by the time-out.
// Nothing throws: failures answer 0, false or the null value.
#include <QByteArray>
#include <QString>

#include "common/PlistCFType.h"

class mobiledevice_pipe {
public:
    // The longest response taken from the peer; a longer announced length is refused.
    static constexpr int kMaxResponseBytes = 64 * 1024 * 1024;

    // timeout: milliseconds each wait for a descriptor may last; 0 or less: no limit.
    explicit mobiledevice_pipe(int timeout);
    ~mobiledevice_pipe();
    mobiledevice_pipe(const mobiledevice_pipe&) = delete;
    mobiledevice_pipe& operator=(const mobiledevice_pipe&) = delete;

    // Makes the two pipes; true when both were made. The texts are filled either way.
    bool create();
    bool connect() { return true; }

    // Up to length bytes from the response pipe; the number read (short on a time-out or
    // a closed peer).
    int read(char* buffer, int length);
    // The bytes written to the request pipe, or 0.
    int write(const char* buffer, int length, bool sync);

    // Sends one request as XML; true for a null request, which sends nothing.
    bool writeRequest(const PlistCFType& request);
    // Receives one response; the null value on a time-out, a closed peer, a length below 1
    // or above kMaxResponseBytes, a short payload or one that is no property list.
    PlistCFType readReponse();

    // Closes every descriptor still open; harmless when called again.
    void close();

    // The descriptors the other end uses, as decimal texts (empty until create()).
    const QString& peerReadDescriptor() const { return m_peerReadText; }
    const QString& peerWriteDescriptor() const { return m_peerWriteText; }

private:
    enum class Wait { Ready, TimedOut };
    Wait waitFor(int fd, bool forWrite) const;
    // Writes length bytes, waiting before each write; the count written.
    int writeAll(int fd, const char* buffer, int length);

    int m_timeout;
    int m_responseRead = 0;
    int m_peerWrite = 0;
    int m_peerRead = 0;
    int m_requestWrite = 0;
    QString m_peerReadText;
    QString m_peerWriteText;
};
