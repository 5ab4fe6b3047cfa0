#pragma once
// The host side of one conversation with the backup service of an attached iPhone
// ("com.apple.mobilebackup2"): it sends a Backup or a Restore request and serves the
// phone's device-link messages (files up and down, listings, moves, removals, copies,
// new folders, free space) until the phone ends the conversation. Every access to the
// local disk goes through a Backup2ToolHook.
#include <QByteArray>
#include <QDir>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "common/PlistCFType.h"
#include "device/Backup2ToolHook.h"

struct Backup2CancelState;

enum backup2tool_op : int { backup2tool_backup = 0, backup2tool_restore = 1 };

// One request: a backup, or a restore with its options.
struct _backup2tool_req {
    explicit _backup2tool_req(backup2tool_op requestOp) : op(requestOp) {}

    backup2tool_op op;
    bool systemMode = false;  // which restore options are sent
    bool restoreSystemFiles = true;
    bool restoreShouldReboot = true;
    bool restoreDontCopyBackup = true;
    bool restorePreserveSettings = true;
    bool removeItemsNotRestored = false;
    QString password;  // sent with a restore when not empty; never logged
    // Paths in the phone's media area (AFC) removed before the backup service is asked for,
    // by the conversation itself: after a cancelled conversation with the phone has ended,
    // and never after a cancel. A path that cannot be removed is passed over.
    QStringList removeFirst;
};

// The raw calls of one conversation: raw bytes both ways, device-link messages in and
// status responses out. The library's backup client stands behind it in a real run; a
// test can put a scripted phone there. Results are the library's codes: 0 success,
// -5 (MOBILEBACKUP2_E_RECEIVE_TIMEOUT) when nothing arrived within the receive time-out,
// another negative code when the connection failed.
class Backup2Link {
public:
    virtual ~Backup2Link();
    // Sends up to length bytes; *sent tells how many went out.
    virtual int sendRaw(const char* data, quint32 length, quint32* sent) = 0;
    // Receives up to length bytes; fewer only when the connection failed or went quiet.
    virtual int receiveRaw(char* data, quint32 length, quint32* received) = 0;
    // The next device-link message (an array) and its name (element 0).
    virtual int receiveMessage(PlistCFType& message, QString& name) = 0;
    // One DLMessageStatusResponse; description may be null, value may be the null handle.
    virtual int sendStatusResponse(int code, const char* description, const PlistCFType& value) = 0;
};

class backup2tool : public QObject {
    Q_OBJECT

public:
    backup2tool(QString udid, QDir root, QSharedPointer<Backup2ToolHook> hook, QObject* parent = nullptr);
    ~backup2tool() override;

    // One conversation with the phone. Returns normally when the phone ended it without
    // an error or when it was cancelled; throws std::runtime_error (UTF-8 text for the
    // user) otherwise.
    void runThrow(_backup2tool_req req);
    // The conversation: 0 on success, disconnect and cancel; another code with its text
    // in err when the phone reported an error or the hook stopped the run.
    int innerRunThrow(_backup2tool_req req, QString& err);

    // The same two over a link that is already set up (the request has been sent):
    // what runs after the connection, for a scripted phone.
    void runThrow(Backup2Link& link, _backup2tool_req req);
    int innerRunThrow(Backup2Link& link, _backup2tool_req req, QString& err);

    // The text runThrow() throws for a run of op that ended with code and err.
    static QString errorText(int op, int code, QString err);
    // The size text of an upload ("999 Bytes", "1.5 KB", ...).
    static QString sizeText(quint64 total);

    // Sets the cancel flag, which stays set: a tool serves one job, and a run that starts
    // after a cancel ends at once without contacting the phone. Once the run's backup client
    // has finished its version exchange, its connection is also broken from here, so that a
    // send or receive waiting on the phone fails at once; the run then ends as cancelled.
    // Before that, the connection (and the request's removals on the phone) is made on a
    // thread of its own, which looks at the flag between its calls: a cancel ends the run at once, and that
    // thread, left waiting on the phone, frees what it made when the library answers and touches nothing
    // else. Callable from any thread.
    void setCancel();
    bool isCancel();

    // Whether a path the phone named lies in its own folder "<root>/<udid>" (or is that
    // folder): a phone reaches nothing of another phone staged beside it. No "." or ".."
    // component, no absolute path; every folder on the way, links resolved, stays inside
    // the phone's folder, and so does a link at the end when followLink is true (otherwise
    // the link itself is the path).
    bool isOwnPath(const QString& path, bool followLink) const;

    const QString& status1() const { return m_status1; }
    const QString& status2() const { return m_status2; }
    double progress() const { return m_progress; }

    // A file of the backup folder served whenever the phone asks for a path whose last
    // component is "Manifest.db" (any letter case) below some folder.
    QString manifestSubstitute;
    // "<name> not exists." for the last file the phone asked for that was missing.
    QString lastFileError;

signals:
    void update(double pg, QString status1, QString status2);

public slots:
    void cancel();

private:
    void startRunThrow();
    int serveThrow(Backup2Link& link, const _backup2tool_req& req, QString& err);

    // Device-link file messages.
    void sendFilesThrow(Backup2Link& link, const PlistCFType& message);
    // false when the run was cancelled while the file was sent.
    bool sendFileThrow(Backup2Link& link, const QString& path, PlistCFType& errors);
    void recvFilesThrow(Backup2Link& link, const PlistCFType& message);
    QString recvFileNameThrow(Backup2Link& link);
    // own: the name lies in the phone's own folder; a file named elsewhere is read and dropped.
    int recvFileThrow(Backup2Link& link, const QString& fname, QString& err, bool own);
    void sendDirContentsThrow(Backup2Link& link, const PlistCFType& message);
    void moveFilesThrow(Backup2Link& link, const PlistCFType& message);
    void removeFilesThrow(Backup2Link& link, const PlistCFType& message);
    void copyItemThrow(Backup2Link& link, const PlistCFType& message);

    // Reads exactly length bytes into data; the count that arrived (less means the
    // connection failed or went quiet; *rc tells which).
    quint32 readSome(Backup2Link& link, char* data, quint32 length, int* rc);
    // Reads and drops length bytes; false when they did not all arrive.
    bool skipBytes(Backup2Link& link, quint64 length);
    // Writes all of data; 0 or the library's code of the failed write.
    int writeAll(Backup2Link& link, const char* data, quint32 length);

    QString udid;
    QDir root;
    QDir backupDir;
    QSharedPointer<Backup2ToolHook> hook;
    QString m_status1;
    QString m_status2;
    double m_progress = 0;
    // The cancel flag (set once, never cleared) and the socket the run lends to a cancel,
    // shared with the thread that connects to the phone, which may outlive this tool.
    std::shared_ptr<Backup2CancelState> m_cancel;
    friend class ConnectionFdScope;
    QByteArray m_buffer;  // one reused buffer for the blocks of a run
};
