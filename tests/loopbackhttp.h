#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for tests: records every request and
// answers 200 with an empty body, or what answers holds for the request's path.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>

namespace guitest {

struct HttpRequest {
    QByteArray requestLine;                 // e.g. "POST /err_report.php HTTP/1.1"
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
};

// The answer to requests whose target starts with a given text.
struct HttpAnswer {
    int status = 200;
    QByteArray body;
    bool silent = false;  // read the request and never answer
};

class LoopbackHttp : public QObject {
public:
    LoopbackHttp() {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s]() { onRead(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QList<HttpRequest> requests;
    // Target prefix ("/adv.php") -> answer; the first match wins.
    QList<QPair<QByteArray, HttpAnswer>> answers;

private:
    void onRead(QTcpSocket* s) {
        QByteArray& buf = m_buffers[s];
        buf += s->readAll();
        const int end = buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        HttpRequest req;
        const QList<QByteArray> lines = buf.left(end).split('\n');
        req.requestLine = lines.value(0).trimmed();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                req.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
        const int length = req.headers.value("content-length", "0").toInt();
        if (buf.size() < end + 4 + length) return;
        req.body = buf.mid(end + 4, length);
        m_buffers.remove(s);
        requests.append(req);
        HttpAnswer answer;
        const QByteArray target = req.requestLine.split(' ').value(1);
        for (const auto& a : answers) {
            if (target.startsWith(a.first)) {
                answer = a.second;
                break;
            }
        }
        if (answer.silent) return;
        s->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Length: " +
                 QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body);
        s->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

}  // namespace guitest
