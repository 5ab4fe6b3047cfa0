/*
 * Runs a Python phone simulator as a child process in a temporary folder, waits until it answers a
 * ping, and then talks to it over a control socket with one line of compact JSON each way. start
 * must succeed before control, the record queries or runTool are of use. environment and
 * useInThisProcess point usbmuxd clients at the simulator's socket. The record queries fetch the
 * simulator's log of what it saw and filter it by kind, event or request name. The destructor
 * kills the process.
 */
#include "simphone.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

#include "common/BrokenPipe.h"

SimPhone::SimPhone(const QString& udid, const QString& version)
    : m_udid(udid), m_version(version), m_dir(QDir::tempPath() + QStringLiteral("/tlx-simphone-XXXXXX")) {}

SimPhone::~SimPhone() {
    stop();
}

QString SimPhone::socketPath() const {
    return m_dir.path() + QStringLiteral("/usbmuxd.sock");
}

QString SimPhone::stateDir() const {
    return m_dir.path() + QStringLiteral("/state");
}

bool SimPhone::start() {
    // A test or bench that drives a phone runs as the program does: a connection the phone
    // closed is an error of the call that met it, not the end of the process.
    g_ignoreBrokenPipe();
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // Removing any socket file first means the existence check below passes only once the new
    // simulator has created it.
    QFile::remove(socketPath());
    m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_proc.setStandardOutputFile(m_dir.path() + QStringLiteral("/simphone.log"));
    m_proc.start(QStringLiteral(TLX_PYTHON),
                 {QStringLiteral(TLX_TESTS_DIR "/simphone/simphone.py"), QStringLiteral("--socket"),
                  socketPath(), QStringLiteral("--state"), stateDir(), QStringLiteral("--udid"), m_udid,
                  QStringLiteral("--version"), m_version});
    if (!m_proc.waitForStarted(60000)) {
        m_error = m_proc.errorString();
        return false;
    }
    QElapsedTimer t;
    t.start();
    // Polls every 20 ms for up to two minutes: the socket file shows the usbmuxd side exists, and
    // the ping shows the control socket answers.
    while (t.elapsed() < 120000) {
        if (m_proc.state() != QProcess::Running) {
            m_error = QStringLiteral("the simulator ended early");
            return false;
        }
        if (QFileInfo::exists(socketPath()) && command(QJsonObject{{"cmd", "ping"}})) return true;
        QThread::msleep(20);
    }
    m_error = QStringLiteral("the simulator did not answer");
    // On time-out the simulator is still running and is killed here; on an early end it has
    // already exited.
    stop();
    return false;
}

void SimPhone::stop() {
    // Does nothing when no process runs, so the destructor can call it after a failed start or an
    // earlier stop.
    if (m_proc.state() == QProcess::NotRunning) return;
    m_proc.kill();
    m_proc.waitForFinished(10000);
}

bool SimPhone::isRunning() const {
    return m_proc.state() == QProcess::Running;
}

void SimPhone::useInThisProcess() const {
    qputenv("USBMUXD_SOCKET_ADDRESS", QByteArray("UNIX:") + socketPath().toUtf8());
}

QProcessEnvironment SimPhone::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), QStringLiteral("UNIX:") + socketPath());
    return env;
}

QJsonObject SimPhone::control(const QJsonObject& cmd) const {
    QLocalSocket s;
    s.connectToServer(stateDir() + QStringLiteral("/control.sock"));
    if (!s.waitForConnected(30000)) return QJsonObject{{"ok", false}, {"error", s.errorString()}};
    s.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    s.waitForBytesWritten(30000);
    QByteArray line;
    QElapsedTimer t;
    t.start();
    // Reads until a newline ends the answer or three minutes pass; a one-second wait that finds
    // the socket disconnected ends the loop early. A partial or empty answer parses to an empty
    // object, so command then gives false.
    while (!line.endsWith('\n') && t.elapsed() < 180000) {
        if (!s.bytesAvailable() && !s.waitForReadyRead(1000)) {
            if (s.state() != QLocalSocket::ConnectedState) break;
            continue;
        }
        line += s.readAll();
    }
    return QJsonDocument::fromJson(line).object();
}

bool SimPhone::command(const QJsonObject& cmd) const {
    return control(cmd).value(QStringLiteral("ok")).toBool();
}

QList<QJsonObject> SimPhone::record(const QString& kind) const {
    QList<QJsonObject> out;
    // Each call fetches the whole record again; an empty kind keeps every entry.
    const QJsonArray all = control(QJsonObject{{"cmd", "record"}}).value(QStringLiteral("record")).toArray();
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        if (kind.isEmpty() || o.value(QStringLiteral("kind")).toString() == kind) out << o;
    }
    return out;
}

QList<QJsonObject> SimPhone::events(const QString& event) const {
    QList<QJsonObject> out;
    for (const QJsonObject& r : record(QStringLiteral("mobilebackup2")))
        if (r.value(QStringLiteral("event")).toString() == event) out << r;
    return out;
}

QList<QJsonObject> SimPhone::lockdownRequests(const QString& name) const {
    QList<QJsonObject> out;
    for (const QJsonObject& o : record(QStringLiteral("lockdown")))
        if (o.value(QStringLiteral("request")).toString() == name) out << o;
    return out;
}

bool SimPhone::clearRecord() const {
    return command(QJsonObject{{"cmd", "clear_record"}});
}

// Output holds the merged standard output and error in both cases; -1 means the tool timed out and
// was killed, or crashed, otherwise its exit code is returned.
int runTool(const SimPhone& phone, const QString& program, const QStringList& args, QString* output,
            int timeoutMs) {
    QProcess p;
    p.setProcessEnvironment(phone.environment());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        if (output) *output = QString::fromUtf8(p.readAll());
        return -1;
    }
    if (output) *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool SimPhone::startTrusted(bool inThisProcess) {
    if (!start()) return false;
    if (inThisProcess) useInThisProcess();
    // The environment is set before seeding, and a refused seed_pair leaves the simulator running
    // while returning false.
    return command({{"cmd", "seed_pair"}});
}
