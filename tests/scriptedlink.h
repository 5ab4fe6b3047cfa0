#pragma once
// A scripted phone behind backup2tool's link: it hands out device-link messages in order,
// each followed by the raw bytes the phone sends after it, and keeps what the host sent
// back (raw bytes and status responses).
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include <plist/plist.h>

#include "common/PlistCFType.h"
#include "device/backup2tool.h"

class ScriptedLink : public Backup2Link {
public:
    struct Status {
        int code = 0;
        QString description;  // "" when none was sent
        bool hasDescription = false;
        PlistCFType value;  // a copy
    };

    // A message of the given name with further elements.
    static PlistCFType message(const QString& name, const QList<PlistCFType>& elements = {}) {
        PlistCFType m = PlistCFType::createCFArray();
        m.append(PlistCFType::createCFString(name));
        for (const PlistCFType& e : elements) m.append(PlistCFType::clone(e));
        return m;
    }
    static PlistCFType str(const QString& s) { return PlistCFType::createCFString(s); }
    static PlistCFType strings(const QStringList& list) {
        PlistCFType a = PlistCFType::createCFArray();
        for (const QString& s : list) a.append(PlistCFType::createCFString(s));
        return a;
    }

    // The raw framing the phone uses.
    static QByteArray be32(quint32 v) {
        QByteArray b(4, '\0');
        b[0] = char(v >> 24);
        b[1] = char(v >> 16);
        b[2] = char(v >> 8);
        b[3] = char(v);
        return b;
    }
    static QByteArray name(const QByteArray& utf8) { return be32(quint32(utf8.size())) + utf8; }
    static QByteArray block(unsigned char code, const QByteArray& payload = QByteArray()) {
        return be32(quint32(payload.size() + 1)) + char(code) + payload;
    }
    // One uploaded file in data blocks of at most 32768 bytes and an end block.
    static QByteArray uploadFile(const QString& dname, const QString& fname, const QByteArray& data) {
        QByteArray out = name(dname.toUtf8()) + name(fname.toUtf8());
        for (int i = 0; i < data.size(); i += 32768) out += block(0x0C, data.mid(i, 32768));
        return out + block(0x00);
    }

    // Queues a message and the raw bytes that follow it.
    void push(const PlistCFType& msg, const QByteArray& raw = QByteArray()) { m_steps.append({msg, raw}); }

    // What happens once the script is over: "gone" (the connection failed), or "quiet"
    // (receive time-outs for ever, until the host gives up or is cancelled).
    bool quietAtEnd = false;
    // Called before every raw receive and message receive (to cancel at a chosen point).
    std::function<void(int)> onReceive;

    int sendRaw(const char* data, quint32 length, quint32* sent) override {
        if (failSends) {
            *sent = 0;
            return -3;
        }
        sentRaw.append(data, int(length));
        *sent = length;
        return 0;
    }

    int receiveRaw(char* data, quint32 length, quint32* received) override {
        ++m_receives;
        if (onReceive) onReceive(m_receives);
        const quint32 n = quint32(qMin<qint64>(length, m_incoming.size() - m_pos));
        memcpy(data, m_incoming.constData() + m_pos, n);
        m_pos += n;
        largestRead = qMax(largestRead, length);
        *received = n;
        if (n == 0) {
            ++timeouts;
            if (quietAtEnd && timeouts < 1000) return -5;
            return -3;
        }
        return 0;
    }

    int receiveMessage(PlistCFType& msg, QString& nm) override {
        ++m_receives;
        if (onReceive) onReceive(m_receives);
        if (m_next >= m_steps.size()) {
            if (quietAtEnd && ++timeouts < 1000) return -5;
            return -3;
        }
        const Step& s = m_steps.at(m_next++);
        // The unread rest of earlier raw bytes stays in front.
        m_incoming = m_incoming.mid(m_pos) + s.raw;
        m_pos = 0;
        msg = PlistCFType::clone(s.msg);
        nm = s.msg.at(0).CFStringQString();
        ++delivered;
        return 0;
    }

    int sendStatusResponse(int code, const char* description, const PlistCFType& value) override {
        Status st;
        st.code = code;
        st.hasDescription = description != nullptr;
        st.description = description ? QString::fromUtf8(description) : QString();
        st.value = value.isNull() ? PlistCFType() : PlistCFType::clone(value);
        statuses.append(st);
        return failStatus ? -3 : 0;
    }

    // The lengths of the blocks the host sent after one file name in sentRaw, from offset
    // *pos on; *pos ends after the file's last block.
    static QList<quint32> blockLengths(const QByteArray& raw, int* pos) {
        QList<quint32> out;
        for (;;) {
            if (*pos + 4 > raw.size()) return out;
            const quint32 len = (quint32(quint8(raw[*pos])) << 24) | (quint32(quint8(raw[*pos + 1])) << 16) |
                                (quint32(quint8(raw[*pos + 2])) << 8) | quint32(quint8(raw[*pos + 3]));
            out << len;
            const unsigned char code = len > 0 && *pos + 4 < raw.size() ? quint8(raw[*pos + 4]) : 0;
            *pos += 4 + int(len);
            if (len == 0 || code != 0x0C) return out;
        }
    }

    QByteArray sentRaw;
    QList<Status> statuses;
    bool failSends = false;
    bool failStatus = false;
    int delivered = 0;
    int timeouts = 0;
    quint32 largestRead = 0;

private:
    struct Step {
        PlistCFType msg;
        QByteArray raw;
    };
    QList<Step> m_steps;
    int m_next = 0;
    QByteArray m_incoming;
    qint64 m_pos = 0;
    int m_receives = 0;
};
