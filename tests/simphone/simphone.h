#pragma once
// A simulated iPhone for the tests: starts tests/simphone/simphone.py as one process,
// talks to it over its control socket and reads what the host asked it.
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

class SimPhone {
public:
    // A device udid of 8 and 16 hexadecimal digits.
    static QString defaultUdid() { return QStringLiteral("00008020-001A2B3C4D5E6F70"); }

    explicit SimPhone(const QString& udid = defaultUdid(), const QString& version = QStringLiteral("12.4.1"));
    ~SimPhone();
    SimPhone(const SimPhone&) = delete;
    SimPhone& operator=(const SimPhone&) = delete;

    // Starts the phone and waits (up to 20 s) until its socket answers; false with
    // errorString() when it did not come up. SIGPIPE is ignored in this process from here
    // on, as the program ignores it: a connection the phone closed is an error of the call.
    bool start();
    // start(), then a pair record the phone already trusts (`seed_pair`); with inThisProcess,
    // this process talks to the phone (useInThisProcess()).
    bool startTrusted(bool inThisProcess = false);
    // Stops the process by its id and waits for it; the state folder stays until the
    // object goes.
    void stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    QString udid() const { return m_udid; }
    QString socketPath() const;
    QString stateDir() const;
    // The folder with the phone's AFC files.
    QString afcDir() const { return stateDir() + QStringLiteral("/afc"); }

    // Points libusbmuxd of this process at the phone (USBMUXD_SOCKET_ADDRESS).
    void useInThisProcess() const;
    // An environment for a child process that talks to the phone.
    QProcessEnvironment environment() const;

    // Sends one control command; the phone's answer ({"ok": true, ...} on success).
    QJsonObject control(const QJsonObject& command) const;
    // The same, true when the phone answered ok.
    bool command(const QJsonObject& command) const;

    // Everything the host asked so far, oldest first, optionally only one kind
    // ("usbmuxd", "lockdown", "pair", "start_service", "afc", "mobilebackup2", ...).
    QList<QJsonObject> record(const QString& kind = QString()) const;
    // The backup service's events of the record with the given name ("upload_file", ...).
    QList<QJsonObject> events(const QString& event) const;
    // The lockdown requests of the record with the given name.
    QList<QJsonObject> lockdownRequests(const QString& name) const;
    bool clearRecord() const;

private:
    QString m_udid;
    QString m_version;
    QTemporaryDir m_dir;
    QProcess m_proc;
    QString m_error;
};

// Runs a program with the phone's environment; its exit code (-1 when it did not finish
// within timeoutMs) and everything it printed (stdout and stderr merged).
int runTool(const SimPhone& phone, const QString& program, const QStringList& args, QString* output,
            int timeoutMs = 60000);
