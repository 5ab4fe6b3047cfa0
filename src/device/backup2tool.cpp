#include "device/backup2tool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutexLocker>
#include <QtDebug>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/FileUtils.h"
#include "common/PrivateFolder.h"
#include "common/ServerBase.h"
#include "common/ThrowText.h"
#include "device/DeviceHandles.h"
#include "device/LateDeviceRuns.h"
#include "device/MuxSocket.h"
#include "device/mobiledevice.h"
#include "device/mobiledevice_afc.h"

namespace {

const char* const kAttachError = "Error attaching to device. Please Keep your iPhone connected and active. ";

// Block codes of the file framing.
const unsigned char kCodeSuccess = 0x00;
const unsigned char kCodeLocalError = 0x06;
const unsigned char kCodeRemoteError = 0x0B;
const unsigned char kCodeFileData = 0x0C;

const quint32 kMaxNameLength = 4096;
const quint32 kSendBlock = 32768;
// Received payloads are streamed in pieces of at most this many bytes; of a remote error
// text no more than this is kept.
const quint32 kRecvChunk = 65536;

// The library's receive gives up after 30 s of silence and then answers "no bytes" without
// an error, as it does at once when the connection is gone: a quick empty answer is a
// failed connection, a late one a time-out.
const qint64 kQuietMs = 20000;

// Status codes of DLMessageStatusResponse and of the multi-status dictionary: the phone's
// device-link codes, as libimobiledevice's idevicebackup2 makes them from errno values
// (its errno_to_device_error) and sends them.
enum DeviceLinkStatus : int {
    kStatusSuccess = 0,
    kStatusNoSuchFile = -6,    // from ENOENT: no such file or folder
    kStatusFileExists = -7,    // from EEXIST: something already stands at the destination
    kStatusMultiStatus = -13,  // "Multi status": per-file errors follow in the value
    // A new folder or a removal at a path the host refuses (one outside the phone's own
    // folder, or through a link that leads out of it): the code a refused move answers with.
    kStatusNotAllowed = -10,
};

// The results of a run that runThrow() explains to the user ("error code:%1. ").
enum RunResult : int {
    kResultConnection = -10,   // the phone's text tells of a failed send or receive
    kResultNoSpace = -36,      // not enough free disk space (a purge request, or kPhoneNoSpace)
    kResultFindMyIPhone = -37  // the phone refuses while Find My iPhone is on
};
// The phone's ErrorCode in DLMessageProcessMessage for a lack of free disk space.
const int kPhoneNoSpace = 100;

// The free space the host reports on DLMessageGetFreeDiskSpace: always 1 TiB (the disk is
// not measured).
const qint64 kReportedFreeSpace = 1099511627776LL;

// Ends a run that the user cancelled while files were passing; the loop returns 0.
struct RunCancelled {};

void putBigEndian(char* p, quint32 v) {
    p[0] = char((v >> 24) & 0xFF);
    p[1] = char((v >> 16) & 0xFF);
    p[2] = char((v >> 8) & 0xFF);
    p[3] = char(v & 0xFF);
}

quint32 getBigEndian(const char* p) {
    return (quint32(quint8(p[0])) << 24) | (quint32(quint8(p[1])) << 16) | (quint32(quint8(p[2])) << 8) |
           quint32(quint8(p[3]));
}

// Hook results of moves and copies as the phone's status codes: the errno values of
// idevicebackup2's table get their device codes, any other result its negation.
static_assert(ENOENT == 2 && EEXIST == 17, "the phone's table is that of these errno values");
int deviceStatus(int r) {
    if (r == ENOENT) return kStatusNoSuchFile;
    if (r == EEXIST) return kStatusFileExists;
    return -r;
}

QString lastComponent(const QString& path) {
    return QFileInfo(path).fileName();
}

// The answers to a path outside the phone's own folder: those of the hook to an escaping path.
QString notAllowedName(const QString& fname) {
    return QStringLiteral("The file name is not allowed: %1").arg(fname);
}
const char* const kPathNotAllowed = "The path is not allowed.";

// The library's backup client behind the link.
class Mobilebackup2Link : public Backup2Link {
public:
    explicit Mobilebackup2Link(mobilebackup2_client_t c) : client(c) {}

    int sendRaw(const char* data, quint32 length, quint32* sent) override {
        return mobilebackup2_send_raw(client, data, length, sent);
    }

    int receiveRaw(char* data, quint32 length, quint32* received) override {
        QElapsedTimer t;
        t.start();
        *received = 0;
        const int rc = mobilebackup2_receive_raw(client, data, length, received);
        if (rc == MOBILEBACKUP2_E_SUCCESS && *received == 0)
            return t.elapsed() >= kQuietMs ? MOBILEBACKUP2_E_RECEIVE_TIMEOUT : MOBILEBACKUP2_E_MUX_ERROR;
        return rc;
    }

    int receiveMessage(PlistCFType& message, QString& name) override {
        plist_t msg = nullptr;
        char* dl = nullptr;
        const int rc = mobilebackup2_receive_message(client, &msg, &dl);
        message = PlistCFType(msg, true);
        name = dl ? QString::fromUtf8(dl) : QString();
        free(dl);
        return rc;
    }

    int sendStatusResponse(int code, const char* description, const PlistCFType& value) override {
        return mobilebackup2_send_status_response(client, code, description,
                                                  static_cast<plist_t>(value.ref()));
    }

private:
    mobilebackup2_client_t client;
};

// The library objects of one run, freed on every way out in the reverse order of their
// declaration: the service descriptor, the lockdown client, the backup client, and the
// device last.
struct RunHandles {
    IdeviceHandle device;
    Backup2Handle client;
    LockdownHandle lockdown;
    ServiceHandle service;
};

// Marks a conversation with a phone as going on for as long as it lives.
class ConversationMark {
public:
    explicit ConversationMark(QString udid) : m_udid(std::move(udid)) { latedeviceruns::enter(m_udid); }
    ~ConversationMark() { latedeviceruns::leave(m_udid); }
    ConversationMark(const ConversationMark&) = delete;
    ConversationMark& operator=(const ConversationMark&) = delete;

private:
    const QString m_udid;
};

// What the thread that connects hands to the run (under the cancel state's mutex): the device
// and its backup client past the version exchange, or the text of the step that failed.
struct Connecting {
    bool done = false;
    QString error;
    IdeviceHandle device;
    Backup2Handle client;
    std::any phoneRead;  // what the hook's reader answered
};

// A file the phone sends: written under a temporary name beside its place, and put in its
// place only when it arrived whole (commit()), so that a cancelled or failed receive keeps
// the copy a reused staged backup already held. The hook opens it as any QFile; the
// temporary file is removed unless committed. The temporary file is always made new, in
// its folder as opened without following a link: whatever stands under its name (a link to
// a file or folder elsewhere, a pipe, a folder left by an older run) is removed itself,
// never opened or written through.
class ReceivingFile : public QFile {
public:
    using QFile::open;
    ~ReceivingFile() override {
        if (!m_temp.isEmpty()) {
            close();
            ::unlinkat(m_dir, QFile::encodeName(m_tempName).constData(), 0);
        }
        if (m_dir >= 0) ::close(m_dir);
    }

    bool open(OpenMode mode) override {
        if (!(mode & QIODevice::WriteOnly) || (mode & QIODevice::Append) || !m_temp.isEmpty())
            return QFile::open(mode);
        const QString target = fileName();
        const QFileInfo place(target);
        const QString tempName = place.fileName() + QStringLiteral(".tlx-recv");
        const int dir = ::open(QFile::encodeName(place.absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return failOpen(errno);
        const int fd = g_createAnew(dir, place.absolutePath(), tempName, O_WRONLY, 0600);
        if (fd < 0) {
            const int code = errno;
            ::close(dir);
            return failOpen(code);
        }
        // Opened on its descriptor, the file keeps no name of its own.
        if (!QFile::open(fd, mode, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            ::unlinkat(dir, QFile::encodeName(tempName).constData(), 0);
            ::close(dir);
            return false;
        }
        m_dir = dir;
        m_target = target;
        m_targetName = place.fileName();
        m_temp = place.absolutePath() + QLatin1Char('/') + tempName;
        m_tempName = tempName;
        return true;
    }

    // The place the file goes to (the name the hook opened).
    QString target() const { return m_temp.isEmpty() ? fileName() : m_target; }

    // Closes the file and puts it in place (replacing the old copy in one step); false with
    // the system's text when it could not be placed.
    bool commit(QString& err) {
        close();
        if (m_temp.isEmpty()) return true;
        if (::renameat(m_dir, QFile::encodeName(m_tempName).constData(), m_dir,
                       QFile::encodeName(m_targetName).constData()) != 0) {
            err = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_temp.clear();
        setFileName(m_target);
        return true;
    }

private:
    bool failOpen(int code) {
        setErrorString(QString::fromLocal8Bit(std::strerror(code)));
        return false;
    }

    int m_dir = -1;  // the folder of the place, opened without following a link
    QString m_target;
    QString m_targetName;
    QString m_temp;
    QString m_tempName;
};

PlistCFType restoreOptions(const _backup2tool_req& req) {
    PlistCFType opts = PlistCFType::createCFDictionary();
    opts.put(QStringLiteral("RestoreSystemFiles"), PlistCFType::createCFBoolean(req.restoreSystemFiles));
    opts.put(QStringLiteral("RestorePreserveSettings"),
             PlistCFType::createCFBoolean(req.restorePreserveSettings));
    if (!req.systemMode) {
        opts.put(QStringLiteral("RestoreShouldReboot"),
                 PlistCFType::createCFBoolean(req.restoreShouldReboot));
        opts.put(QStringLiteral("RestoreDontCopyBackup"),
                 PlistCFType::createCFBoolean(req.restoreDontCopyBackup));
        opts.put(QStringLiteral("RemoveItemsNotRestored"),
                 PlistCFType::createCFBoolean(req.removeItemsNotRestored));
    } else {
        if (!req.restoreShouldReboot)
            opts.put(QStringLiteral("RestoreShouldReboot"), PlistCFType::createCFBoolean(false));
        if (req.restoreDontCopyBackup)
            opts.put(QStringLiteral("RestoreDontCopyBackup"), PlistCFType::createCFBoolean(true));
        if (req.removeItemsNotRestored)
            opts.put(QStringLiteral("RemoveItemsNotRestored"), PlistCFType::createCFBoolean(true));
    }
    if (!req.password.isEmpty())
        opts.put(QStringLiteral("Password"), PlistCFType::createCFString(req.password));
    return opts;
}

}  // namespace

struct Backup2CancelState {
    std::mutex mutex;
    std::condition_variable changed;  // the flag was set, or the connection was made
    bool cancel = false;
    int connectionFd = -1;  // the socket the run lends, while it does

    bool isSet() {
        std::lock_guard<std::mutex> lock(mutex);
        return cancel;
    }
};

namespace {

// Frees a connection's library handles, unless the process's end has begun: then the library
// may be going down, and they go with it unfreed.
void releaseHandles(const std::function<void()>& release, const std::function<void()>& abandon) {
    if (!latedeviceruns::releaseUnlessEnding(release)) abandon();
}

// Removes paths from the phone's media area over its own AFC connection, with the flag looked
// at before each call; whatever fails is passed over. The connection is freed before the
// backup service is asked for.
void removeOnPhone(const std::shared_ptr<Backup2CancelState>& state, const QString& udid,
                   const QStringList& paths) {
    if (paths.isEmpty() || state->isSet()) return;
    mobiledevice_afc afc(udid);
    if (afc.startService([&state] { return state->isSet(); })) {
        for (const QString& path : paths) {
            if (state->isSet()) break;
            afc.del(path);
        }
    }
    releaseHandles(
        [&afc] {
            afc.closeService();
            afc.client.reset();
            afc.device.reset();
        },
        [&afc] {
            (void)afc.afc.release();
            (void)afc.client.release();
            (void)afc.device.release();
        });
}

// Connects to the phone udid up to its backup service's version exchange, after the request's
// removals on the phone and the hook's reading of it, with the flag looked at before each call;
// the result goes to out. Runs on a thread of its own that owns all it touches: when the run
// was cancelled meanwhile, it frees what it made here and ends.
void connectPhone(const std::shared_ptr<Backup2CancelState>& state, const std::shared_ptr<Connecting>& out,
                  const QString& udid, const QStringList& removeFirst,
                  const Backup2ToolHook::PhoneReader& reader) {
    removeOnPhone(state, udid, removeFirst);
    std::any read;
    if (reader && !state->isSet()) read = reader([&state] { return state->isSet(); });
    RunHandles h;
    QString error;
    const QString startFailed = QStringLiteral(
        "backup2tool: start service com.apple.mobilebackup2 failed. Please restart your iPhone to try "
        "again.");
    [&] {
        if (state->isSet()) return;
        if (idevice_new_with_options(handleOut(h.device), udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX) !=
            IDEVICE_E_SUCCESS) {
            error = QStringLiteral("backup2tool: No device found. Please restart your iPhone to try again.");
            return;
        }
        if (state->isSet()) return;
        const lockdownd_error_t lrc =
            lockdownd_client_new_with_handshake(h.device.get(), handleOut(h.lockdown), g_mobiledeviceLabel);
        if (lrc != LOCKDOWN_E_SUCCESS) {
            error =
                QStringLiteral(
                    "backup2tool: open device failed, return %1. Please restart your iPhone to try again.")
                    .arg(int(lrc));
            return;
        }
        if (state->isSet()) return;
        const lockdownd_error_t src = lockdownd_start_service_with_escrow_bag(
            h.lockdown.get(), MOBILEBACKUP2_SERVICE_NAME, handleOut(h.service));
        h.lockdown.reset();
        if (src != LOCKDOWN_E_SUCCESS || !h.service || h.service->port == 0) {
            error = startFailed;
            return;
        }
        if (state->isSet()) return;
        // The client's start connects to the service and makes the device link's handshake.
        const mobilebackup2_error_t crc =
            mobilebackup2_client_new(h.device.get(), h.service.get(), handleOut(h.client));
        h.service.reset();
        if (crc != MOBILEBACKUP2_E_SUCCESS || !h.client) {
            error = startFailed;
            return;
        }
        if (state->isSet()) return;
        double versions[2] = {2.0, 2.1};
        double remote = 0;
        const mobilebackup2_error_t vrc =
            mobilebackup2_version_exchange(h.client.get(), versions, 2, &remote);
        if (vrc != MOBILEBACKUP2_E_SUCCESS)
            error = QStringLiteral("Could not perform backup protocol version exchange, error code %1")
                        .arg(int(vrc));
    }();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->cancel) {
            out->error = error;
            if (error.isEmpty()) {
                out->device = std::move(h.device);
                out->client = std::move(h.client);
                out->phoneRead = std::move(read);
            }
        }
        out->done = true;
    }
    state->changed.notify_all();
    // What is left was made for a run that was cancelled while the phone took its time.
    releaseHandles(
        [&h] {
            h.service.reset();
            h.lockdown.reset();
            h.client.reset();
            h.device.reset();
        },
        [&h] {
            (void)h.service.release();
            (void)h.lockdown.release();
            (void)h.client.release();
            (void)h.device.release();
        });
}

}  // namespace

// Lends the run's socket to setCancel() for as long as it lives; declared after the run's
// handles, so that the socket is taken back before the client that owns it is freed.
class ConnectionFdScope {
public:
    ConnectionFdScope(backup2tool& owner, int fd) : tool(owner) {
        std::lock_guard<std::mutex> lock(tool.m_cancel->mutex);
        // A cancel that came before is seen by the run's own check right after this.
        if (!tool.m_cancel->cancel) tool.m_cancel->connectionFd = fd;
    }
    ~ConnectionFdScope() {
        std::lock_guard<std::mutex> lock(tool.m_cancel->mutex);
        tool.m_cancel->connectionFd = -1;
    }
    ConnectionFdScope(const ConnectionFdScope&) = delete;
    ConnectionFdScope& operator=(const ConnectionFdScope&) = delete;

private:
    backup2tool& tool;
};

Backup2Link::~Backup2Link() = default;

backup2tool::backup2tool(QString deviceUdid, QDir servedRoot, QSharedPointer<Backup2ToolHook> toolHook,
                         QObject* parent)
    : QObject(parent),
      udid(std::move(deviceUdid)),
      root(std::move(servedRoot)),
      backupDir(root.absoluteFilePath(udid)),
      hook(std::move(toolHook)),
      m_cancel(std::make_shared<Backup2CancelState>()) {
    if (!hook) hook = QSharedPointer<Backup2ToolHook>(new Backup2ToolHook);
    // A long folder copy of the hook ends when the user cancels.
    hook->setCancelCheck([this]() { return isCancel(); });
}

backup2tool::~backup2tool() {
    hook->setCancelCheck(nullptr);
}

bool backup2tool::isOwnPath(const QString& path, bool followLink) const {
    if (udid.isEmpty()) return false;
    if (path == udid) return true;
    if (!path.startsWith(udid) || path.at(udid.size()) != QLatin1Char('/')) return false;
    const QString rest = path.mid(udid.size() + 1);
    return rest.isEmpty() || devicePathResolve(backupDir, rest, followLink).ok();
}

void backup2tool::cancel() {
    setCancel();
}

void backup2tool::setCancel() {
    {
        std::lock_guard<std::mutex> lock(m_cancel->mutex);
        m_cancel->cancel = true;
        // Once: the descriptor stays the run's until it frees its client.
        if (m_cancel->connectionFd >= 0) muxsocket::breakConnection(m_cancel->connectionFd);
        m_cancel->connectionFd = -1;
    }
    m_cancel->changed.notify_all();
}

bool backup2tool::isCancel() {
    return m_cancel->isSet();
}

// ---- the run ------------------------------------------------------------------------------

void backup2tool::startRunThrow() {
    // The cancel flag is the job's: a cancel that came before the run is kept.
    m_progress = 0;
    if (m_buffer.size() < int(kRecvChunk + 8)) m_buffer.resize(int(kRecvChunk + 8));
    hook->beginThrow(root, udid);
}

int backup2tool::innerRunThrow(_backup2tool_req req, QString& err) {
    // Until the backup client has finished its version exchange the connection is the
    // library's alone: it is made on a thread of its own, which looks at the flag before each
    // call. A cancel ends the run at once; that thread, when the phone answers late, sees the
    // kept flag, frees its handles and ends. A run cancelled before it began touches nothing.
    if (isCancel()) return 0;
    // Only a device udid names a device (and later a folder); anything else is no device.
    if (!mobiledevice_isDeviceUdid(udid))
        g_throwText(QStringLiteral("backup2tool: No device found. Please restart your iPhone to try again."));
    // A cancelled conversation with this phone that still waits on it is not met: this one
    // starts when it has ended.
    if (latedeviceruns::isBusy(udid)) {
        emit update(0, QString(),
                    tr("Your iPhone is still ending the work that was cancelled. Please wait..."));
        while (!latedeviceruns::waitFree(udid, 100))
            if (isCancel()) return 0;
    }
    if (isCancel()) return 0;
    startRunThrow();

    const ConversationMark running(udid);
    const auto connecting = std::make_shared<Connecting>();
    try {
        auto mark = std::make_shared<ConversationMark>(udid);
        std::thread([state = m_cancel, connecting, mark, id = udid, removeFirst = req.removeFirst,
                     reader = hook->phoneReader(udid)] {
            connectPhone(state, connecting, id, removeFirst, reader);
        }).detach();
    } catch (const std::system_error&) {
        g_throwText(QStringLiteral("backup2tool: No device found. Please restart your iPhone to try again."));
    }
    RunHandles h;
    QString connectError;
    std::any phoneRead;
    {
        std::unique_lock<std::mutex> lock(m_cancel->mutex);
        m_cancel->changed.wait(lock, [&] { return m_cancel->cancel || connecting->done; });
        // Cancelled while the phone takes its time: what was made stays with that thread.
        if (!connecting->done) return 0;
        h.device = std::move(connecting->device);
        h.client = std::move(connecting->client);
        phoneRead = std::move(connecting->phoneRead);
        connectError = connecting->error;
    }
    if (!connectError.isEmpty()) g_throwText(connectError);
    if (isCancel() || !h.client) return 0;
    hook->takePhoneRead(phoneRead);
    if (req.op == backup2tool_backup && !backupDir.exists()) g_mkpathPrivate(backupDir.absolutePath());

    // From here a cancel may break the connection from outside, so that a call waiting on
    // the phone returns at once; only a socket that is this run's usbmuxd connection is lent.
    const int fd = muxsocket::clientSocket(h.client.get());
    const ConnectionFdScope lent(*this, muxsocket::isMuxConnection(fd) ? fd : -1);
    if (isCancel()) return 0;

    const QByteArray id = udid.toLocal8Bit();
    if (req.op == backup2tool_restore) {
        const PlistCFType opts = restoreOptions(req);
        const mobilebackup2_error_t rc = mobilebackup2_send_request(
            h.client.get(), "Restore", id.constData(), id.constData(), static_cast<plist_t>(opts.ref()));
        if (rc == MOBILEBACKUP2_E_REPLY_NOT_OK)
            g_throwText(
                QStringLiteral("ERROR: Could not start restore process: device refused to start the restore "
                               "process. Please restart your iPhone to try again."));
        if (rc == MOBILEBACKUP2_E_BAD_VERSION)
            g_throwText(
                QStringLiteral("ERROR: Could not start restore process: backup protocol version mismatch!"));
        if (rc != MOBILEBACKUP2_E_SUCCESS)
            g_throwText(
                QStringLiteral("ERROR: Could not start restore process: unspecified error occurred. Please "
                               "restart your iPhone to try again."));
    } else if (req.op == backup2tool_backup) {
        const mobilebackup2_error_t rc =
            mobilebackup2_send_request(h.client.get(), "Backup", id.constData(), id.constData(), nullptr);
        if (rc == MOBILEBACKUP2_E_REPLY_NOT_OK)
            g_throwText(QStringLiteral(
                "Please restart your iPhone to try again. ERROR: Could not start backup process: "
                "device refused to start the backup process."));
        if (rc == MOBILEBACKUP2_E_BAD_VERSION)
            g_throwText(
                QStringLiteral("ERROR: Could not start backup process: backup protocol version mismatch!"));
        if (rc != MOBILEBACKUP2_E_SUCCESS)
            g_throwText(QStringLiteral(
                "Please restart your iPhone to try again. ERROR: Could not start backup process: "
                "unspecified error occurred"));
    } else {
        g_throwText(QStringLiteral("backup2tool: invalid op."));
    }
    Mobilebackup2Link link(h.client.get());
    return serveThrow(link, req, err);
}

int backup2tool::innerRunThrow(Backup2Link& link, _backup2tool_req req, QString& err) {
    startRunThrow();
    if (req.op != backup2tool_backup && req.op != backup2tool_restore)
        g_throwText(QStringLiteral("backup2tool: invalid op."));
    return serveThrow(link, req, err);
}

void backup2tool::runThrow(_backup2tool_req req) {
    QString err;
    const int op = req.op;
    const int c = innerRunThrow(std::move(req), err);
    if (c != 0) g_throwText(errorText(op, c, err));
}

void backup2tool::runThrow(Backup2Link& link, _backup2tool_req req) {
    QString err;
    const int op = req.op;
    const int c = innerRunThrow(link, std::move(req), err);
    if (c != 0) g_throwText(errorText(op, c, err));
}

QString backup2tool::errorText(int op, int code, QString err) {
    err = err.trimmed();
    int k = code;
    if (!err.isEmpty()) {
        if (err.contains(QLatin1String("Find My iPhone must be disabled"), Qt::CaseInsensitive)) {
            k = kResultFindMyIPhone;
        } else if (err.contains(QLatin1String("could not send"), Qt::CaseInsensitive) ||
                   err.contains(QLatin1String("could only send"), Qt::CaseInsensitive) ||
                   err.contains(QLatin1String("Could not receive"), Qt::CaseInsensitive)) {
            k = kResultConnection;
        } else if (code == kPhoneNoSpace ||
                   err.contains(QLatin1String("Insufficient free"), Qt::CaseInsensitive)) {
            k = kResultNoSpace;
        } else if (err.contains(
                       QLatin1String("Failed to move the incomplete restore directory into place at path"),
                       Qt::CaseInsensitive)) {
            err = QCoreApplication::translate("backup2tool", "Please restart your iPhone first.") +
                  QStringLiteral("<br/><br/>") + err;
        }
    }
    QString text = QStringLiteral("error code:%1. ").arg(k);
    if (k == kResultFindMyIPhone) {
        const QString url = g_serverUrl(QStringLiteral("/tutorial/disable-find-my-iphone.html")).toString();
        text += QCoreApplication::translate("backup2tool", "Please follow ") +
                QStringLiteral("<a href=\"%1\">%2</a>")
                    .arg(url.toHtmlEscaped(), QCoreApplication::translate("backup2tool", "this tutorial")) +
                QCoreApplication::translate(
                    "backup2tool",
                    " to disable \"Find my iPhone\" first and then restart your iPhone to try again.");
    } else if (k == kResultNoSpace && op == backup2tool_restore) {
        text += QCoreApplication::translate(
            "backup2tool",
            "Insufficient free disk space on device to back up. Not enough free disk space on your Device.");
    } else if (k == kResultNoSpace) {
        text += QCoreApplication::translate(
            "backup2tool",
            "Insufficient free disk space on drive to back up. Not enough free disk space on your computer.");
    } else if (k == kResultConnection) {
        text += QCoreApplication::translate(
            "backup2tool", "Error attaching to device. Please Keep your iPhone connected and active.");
    } else if (err.isEmpty()) {
        text += QCoreApplication::translate("backup2tool", "Please restart your iPhone to try again.");
    }
    if (!err.isEmpty()) text += QStringLiteral("<br/><br/>") + err;
    return text;
}

QString backup2tool::sizeText(quint64 total) {
    const double t = double(total);
    if (total >= 1000000000000ULL) return QString::asprintf("%0.1f TB", t / 999999995904.0);
    if (total >= 1000000000ULL) return QString::asprintf("%0.1f GB", t / 1e9);
    if (total >= 1000000ULL) return QString::asprintf("%0.1f MB", t / 1e6);
    if (total >= 1000ULL) return QString::asprintf("%0.1f KB", t / 1000.0);
    return QString::asprintf("%d Bytes", int(total));
}

// ---- the message loop ----------------------------------------------------------------------

int backup2tool::serveThrow(Backup2Link& link, const _backup2tool_req& req, QString& err) {
    Q_UNUSED(req);
    try {
        for (;;) {
            if (isCancel()) return 0;
            emit update(m_progress, QString(), QStringLiteral("This may take a few minutes. Please wait..."));
            PlistCFType message;
            QString name;
            const int rc = link.receiveMessage(message, name);
            if (rc == MOBILEBACKUP2_E_RECEIVE_TIMEOUT) continue;
            if (rc != MOBILEBACKUP2_E_SUCCESS)
                g_throwText(
                    QStringLiteral(
                        "ERROR: Could not receive from mobilebackup2 (%1). Please restart your iPhone to "
                        "try again.")
                        .arg(rc));

            int progressAt = -1;
            if (name == QLatin1String("DLMessageDownloadFiles"))
                progressAt = 3;
            else if (name == QLatin1String("DLMessageUploadFiles"))
                progressAt = 2;
            else if (name == QLatin1String("DLMessageMoveFiles") ||
                     name == QLatin1String("DLMessageMoveItems") ||
                     name == QLatin1String("DLMessageRemoveFiles") ||
                     name == QLatin1String("DLMessageRemoveItems"))
                progressAt = 3;
            if (progressAt > 0) {
                const double p = message.at(progressAt).CFNumberDouble(0);
                if (p > 0) m_progress = p;
            }

            int code = 0;
            if (!hook->onHandleMsgContinue(root, udid, message, code, err)) return code;

            if (name == QLatin1String("DLMessageDownloadFiles")) {
                sendFilesThrow(link, message);
            } else if (name == QLatin1String("DLMessageUploadFiles")) {
                recvFilesThrow(link, message);
            } else if (name == QLatin1String("DLMessageGetFreeDiskSpace")) {
                link.sendStatusResponse(kStatusSuccess, nullptr,
                                        PlistCFType::createCFNumberInt64(kReportedFreeSpace));
            } else if (name == QLatin1String("DLContentsOfDirectory")) {
                sendDirContentsThrow(link, message);
            } else if (name == QLatin1String("DLMessageCreateDirectory")) {
                QString refusal;
                const QString path = message.at(1).CFStringQString();
                if (!isOwnPath(path, false) || hook->mkdir(root, path, refusal) != 0) {
                    if (refusal.isEmpty()) refusal = QLatin1String(kPathNotAllowed);
                    const QByteArray desc = refusal.toUtf8();
                    link.sendStatusResponse(kStatusNotAllowed, desc.constData(), PlistCFType());
                } else {
                    link.sendStatusResponse(kStatusSuccess, nullptr, PlistCFType());
                }
            } else if (name == QLatin1String("DLMessageMoveFiles") ||
                       name == QLatin1String("DLMessageMoveItems")) {
                moveFilesThrow(link, message);
            } else if (name == QLatin1String("DLMessageRemoveFiles") ||
                       name == QLatin1String("DLMessageRemoveItems")) {
                removeFilesThrow(link, message);
            } else if (name == QLatin1String("DLMessageCopyItem")) {
                copyItemThrow(link, message);
            } else if (name == QLatin1String("DLMessageDisconnect")) {
                return 0;
            } else if (name == QLatin1String("DLMessageProcessMessage")) {
                const PlistCFType body = message.at(1);
                const PlistCFType codeNode = body.get(QStringLiteral("ErrorCode"));
                const int result = int(codeNode.CFNumberInt64(0));
                // The phone's own words end up in a rich-text box: escaped here, once.
                err = htmlEncode(body.get(QStringLiteral("ErrorDescription")).CFStringQString());
                if (err.isEmpty()) err = htmlEncode(body.get(QStringLiteral("Content")).CFStringQString());
                if (!lastFileError.isEmpty()) err += QLatin1Char(' ') + htmlEncode(lastFileError);
                return result;
            } else if (name == QLatin1String("DLMessagePurgeDiskSpace")) {
                err = QStringLiteral("Error: DLMessagePurgeDiskSpace(Insufficient free disk space).");
                return kResultNoSpace;
            } else {
                g_throwText(QStringLiteral("Message can not handle: %1").arg(htmlEncode(name)));
            }
        }
    } catch (const RunCancelled&) {
        return 0;
    } catch (const std::runtime_error&) {
        // A cancel shuts the connection: what failed then is the cancel's doing.
        if (isCancel()) return 0;
        throw;
    }
}

// ---- raw bytes -----------------------------------------------------------------------------

quint32 backup2tool::readSome(Backup2Link& link, char* data, quint32 length, int* rc) {
    quint32 got = 0;
    *rc = link.receiveRaw(data, length, &got);
    if (got > length) got = length;
    return got;
}

bool backup2tool::skipBytes(Backup2Link& link, quint64 length) {
    char* buf = m_buffer.data();
    while (length > 0) {
        const quint32 n = quint32(qMin<quint64>(length, kRecvChunk));
        int rc = 0;
        if (readSome(link, buf, n, &rc) != n) return false;
        length -= n;
    }
    return true;
}

int backup2tool::writeAll(Backup2Link& link, const char* data, quint32 length) {
    quint32 done = 0;
    while (done < length) {
        quint32 sent = 0;
        const int rc = link.sendRaw(data + done, length - done, &sent);
        if (rc != MOBILEBACKUP2_E_SUCCESS) return rc;
        if (sent == 0) return MOBILEBACKUP2_E_MUX_ERROR;
        done += qMin(sent, length - done);
    }
    return 0;
}

// ---- files to the phone ----------------------------------------------------------------------

void backup2tool::sendFilesThrow(Backup2Link& link, const PlistCFType& message) {
    const QVector<PlistCFType> paths = message.at(1).array_items();
    PlistCFType errors;
    for (const PlistCFType& item : paths) {
        if (isCancel()) return;
        const QString path = item.CFStringQString();
        if (path.isEmpty()) continue;
        emit update(m_progress, QString(),
                    QStringLiteral("Sending %1 to device...").arg(lastComponent(path)));
        if (!sendFileThrow(link, path, errors)) return;
    }
    if (isCancel()) return;
    const char end[4] = {0, 0, 0, 0};
    writeAll(link, end, 4);
    if (errors.isNull())
        link.sendStatusResponse(kStatusSuccess, nullptr, PlistCFType::createCFDictionary());
    else
        link.sendStatusResponse(kStatusMultiStatus, "Multi status", errors);
}

bool backup2tool::sendFileThrow(Backup2Link& link, const QString& path, PlistCFType& errors) {
    const QByteArray pathUtf8 = path.toUtf8();
    {
        QByteArray name(4, '\0');
        putBigEndian(name.data(), quint32(pathUtf8.size()));
        name += pathUtf8;
        const int rc = writeAll(link, name.constData(), quint32(name.size()));
        if (rc != 0) {
            qDebug("backup2tool::sendFileThrow, %s, return %d. %s", pathUtf8.constData(), rc, "");
            g_throwText(QStringLiteral("%1backup2tool::sendFileThrow: send path(%2) failed. return %3.")
                            .arg(QLatin1String(kAttachError), htmlEncode(path))
                            .arg(rc));
        }
    }

    // The local file: the substitute for a file list below some folder, else the path.
    QString rel = path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (!manifestSubstitute.isEmpty() && slash >= 0 &&
        path.mid(slash + 1).compare(QLatin1String("Manifest.db"), Qt::CaseInsensitive) == 0)
        rel = udid + QLatin1Char('/') + manifestSubstitute;
    const DevicePath local = isOwnPath(rel, true) ? devicePathResolve(root, rel, true) : DevicePath();

    if (!local.ok() || !local.exists || local.isDir) {
        lastFileError = QStringLiteral("%1 not exists.").arg(lastComponent(rel));
        if (errors.isNull()) errors = PlistCFType::createCFDictionary();
        PlistCFType entry = PlistCFType::createCFDictionary();
        entry.put(QStringLiteral("DLFileErrorString"), PlistCFType::createCFString(QString()));
        entry.put(QStringLiteral("DLFileErrorCode"), PlistCFType::createCFNumberInt64(kStatusNoSuchFile));
        errors.put(path, entry);
        char block[5];
        putBigEndian(block, 1);
        block[4] = char(kCodeLocalError);
        const int rc = writeAll(link, block, 5);
        if (rc != 0) {
            qDebug("backup2tool::sendFileThrow(send error string failed), %s, return %d. %s",
                   pathUtf8.constData(), rc, "");
            g_throwText(QStringLiteral("%1backup2tool::sendFileThrow: send error string failed. return %2.")
                            .arg(QLatin1String(kAttachError))
                            .arg(rc));
        }
        return true;
    }

    QFile file(local.path);
    const QString fileName = QFileInfo(local.path).fileName();
    if (QFileInfo(local.path).size() > 0) {
        if (!file.open(QIODevice::ReadOnly)) {
            qDebug("backup2tool::sendFileThrow(can not open), %s, return %d. %s", pathUtf8.constData(),
                   int(file.error()), file.errorString().toUtf8().constData());
            g_throwText(QStringLiteral("backup2tool::sendFileThrow: can not open %1. %2")
                            .arg(htmlEncode(fileName), htmlEncode(file.errorString())));
        }
        // Length, code and data of one block go out in one write.
        char* block = m_buffer.data();
        block[4] = char(kCodeFileData);
        while (!file.atEnd()) {
            if (isCancel()) return false;
            const qint64 n = file.read(block + 5, kSendBlock);
            if (n <= 0) {
                qDebug("backup2tool::sendFileThrow(can not read), %s, return %d. %s", pathUtf8.constData(),
                       int(file.error()), file.errorString().toUtf8().constData());
                g_throwText(QStringLiteral("backup2tool::sendFileThrow: can not read %1. %2")
                                .arg(htmlEncode(fileName), htmlEncode(file.errorString())));
            }
            putBigEndian(block, quint32(n + 1));
            const int rc = writeAll(link, block, quint32(n + 5));
            if (rc != 0) {
                qDebug("backup2tool::sendFileThrow(send buf failed), %s, return %d. %s", pathUtf8.constData(),
                       rc, "");
                g_throwText(QStringLiteral("%1backup2tool::sendFileThrow: send buf failed. return %2.")
                                .arg(QLatin1String(kAttachError))
                                .arg(rc));
            }
        }
        file.close();
    }
    char end[5];
    putBigEndian(end, 1);
    end[4] = char(kCodeSuccess);
    const int rc = writeAll(link, end, 5);
    if (rc != 0) {
        qDebug("backup2tool::sendFileThrow(send status failed), %s, return %d. %s", pathUtf8.constData(), rc,
               "");
        g_throwText(QStringLiteral("%1backup2tool::sendFileThrow: send status failed. return %2.")
                        .arg(QLatin1String(kAttachError))
                        .arg(rc));
    }
    return true;
}

// ---- files from the phone --------------------------------------------------------------------

void backup2tool::recvFilesThrow(Backup2Link& link, const PlistCFType& message) {
    QString err;
    const quint64 total = quint64(message.at(3).CFNumberInt64(0));
    emit update(m_progress, QString(), QStringLiteral("Receiving files (size: %1)...").arg(sizeText(total)));
    for (;;) {
        const QString dname = recvFileNameThrow(link);
        if (dname.isEmpty()) break;
        const QString fname = recvFileNameThrow(link);
        if (fname.isEmpty()) break;
        const bool own = isOwnPath(fname, true);
        if (own) hook->recvFileBegin(root, udid, fname, dname);
        recvFileThrow(link, fname, err, own);
    }
    const QByteArray desc = err.toUtf8();
    const int rc = link.sendStatusResponse(kStatusSuccess, err.isEmpty() ? nullptr : desc.constData(),
                                           PlistCFType::createCFDictionary());
    if (rc != 0)
        g_throwText(QStringLiteral("%1backup2tool::recvFilesThrow, Could not send status response, error %2")
                        .arg(QLatin1String(kAttachError))
                        .arg(rc));
}

QString backup2tool::recvFileNameThrow(Backup2Link& link) {
    char len[4];
    quint32 got = 0;
    for (;;) {
        int rc = 0;
        got = readSome(link, len, 4, &rc);
        if (got == 4) break;
        // Nothing within the receive time-out: the phone is still working; ask again
        // unless the user cancelled. Anything else means the connection is gone.
        if (got == 0 && rc == MOBILEBACKUP2_E_RECEIVE_TIMEOUT) {
            if (isCancel()) throw RunCancelled();
            continue;
        }
        g_throwText(QStringLiteral("%1backup2tool::recvFileNamesThrow: could not read filename length.")
                        .arg(QLatin1String(kAttachError)));
    }
    const quint32 n = getBigEndian(len);
    if (n == 0) return QString();
    if (n > kMaxNameLength)
        g_throwText(
            QStringLiteral("backup2tool::recvFileNamesThrow: too large filename length (%1)!").arg(n));
    QByteArray name(int(n), '\0');
    int rc = 0;
    if (readSome(link, name.data(), n, &rc) != n)
        g_throwText(QStringLiteral("%1backup2tool::recvFileNamesThrow: could not read filename.")
                        .arg(QLatin1String(kAttachError)));
    return QString::fromUtf8(name);
}

int backup2tool::recvFileThrow(Backup2Link& link, const QString& fname, QString& err, bool own) {
    // Written beside its place; a failure or a cancel removes what came and keeps the old copy.
    ReceivingFile file;
    int open = QFile::OpenError;
    if (own)
        open = hook->recvFileOpenWrite(root, fname, file, err);
    else
        err = notAllowedName(fname);
    const QString localPath = file.target().isEmpty() ? root.absoluteFilePath(fname) : file.target();

    const QString nullData =
        QStringLiteral("%1backup2tool::recvFileThrow: recv null data.").arg(QLatin1String(kAttachError));
    quint64 count = 0;
    bool afterData = false;
    char* buf = m_buffer.data();
    for (;;) {
        if (isCancel()) throw RunCancelled();
        char head[5];
        int rc = 0;
        const quint32 got = readSome(link, head, 4, &rc);
        if (got == 0 && rc == MOBILEBACKUP2_E_RECEIVE_TIMEOUT && isCancel()) throw RunCancelled();
        if (got != 4) g_throwText(nullData);
        const quint32 length = getBigEndian(head);
        if (length == 0) g_throwText(nullData);
        if (readSome(link, head + 4, 1, &rc) != 1) g_throwText(nullData);
        const qint8 code = qint8(head[4]);
        quint64 payload = length - 1;

        if (quint8(code) == kCodeFileData) {
            while (payload > 0) {
                const quint32 n = quint32(qMin<quint64>(payload, kRecvChunk));
                const quint32 arrived = readSome(link, buf, n, &rc);
                if (arrived > 0 && file.isOpen() && open == 0) {
                    if (file.write(buf, arrived) != qint64(arrived)) {
                        open = file.error() != QFile::NoError ? int(file.error()) : int(QFile::WriteError);
                        err = file.errorString();
                    }
                }
                if (arrived != n) g_throwText(nullData);
                count += n;
                payload -= n;
            }
            afterData = true;
            continue;
        }
        if (quint8(code) == kCodeRemoteError) {
            if (!afterData) {
                // The phone's text, of which no more than one piece is kept.
                const quint32 keep = quint32(qMin<quint64>(payload, kRecvChunk));
                const quint32 arrived = keep > 0 ? readSome(link, buf, keep, &rc) : 0;
                // The text reaches a rich-text box: the phone's words stay words.
                err = htmlEncode(QString::fromUtf8(buf, int(arrived)));
                g_throwText(QStringLiteral(
                                "Please restart your iPhone to try again. backup2tool::recvFileThrow: remote "
                                "error. %1")
                                .arg(err));
            }
            if (!skipBytes(link, payload)) g_throwText(nullData);
            if (own) hook->recvFileEnd(root, fname, count);
            break;
        }
        if (quint8(code) == kCodeSuccess) {
            if (!skipBytes(link, payload)) g_throwText(nullData);
            if (own) hook->recvFileEnd(root, fname, count);
            break;
        }
        g_throwText(QStringLiteral("backup2tool::recvFileThrow: invalid code %1.").arg(int(code)));
    }
    if (open != 0)
        g_throwText(QStringLiteral("backup2tool::recvFileThrow: Write %1 failed. %2")
                        .arg(htmlEncode(localPath), htmlEncode(err)));
    if (file.isOpen() && !file.commit(err))
        g_throwText(QStringLiteral("backup2tool::recvFileThrow: Write %1 failed. %2")
                        .arg(htmlEncode(localPath), htmlEncode(err)));
    return 0;
}

// ---- listings, moves, removals, copies -------------------------------------------------------

void backup2tool::sendDirContentsThrow(Backup2Link& link, const PlistCFType& message) {
    const QString path = message.at(1).CFStringQString();
    if (path.isEmpty()) g_throwText(QStringLiteral("ERROR: Malformed DLContentsOfDirectory message"));
    const QList<Backup2ToolHook::DirItem> items =
        isOwnPath(path, true) ? hook->dirContents(root, path) : QList<Backup2ToolHook::DirItem>();
    PlistCFType dict = PlistCFType::createCFDictionary();
    for (const Backup2ToolHook::DirItem& item : items) {
        PlistCFType entry = PlistCFType::createCFDictionary();
        entry.put(QStringLiteral("DLFileType"),
                  PlistCFType::createCFString(item.type == 2 ? QStringLiteral("DLFileTypeDirectory")
                                                             : QStringLiteral("DLFileTypeRegular")));
        entry.put(QStringLiteral("DLFileSize"), PlistCFType::createCFNumberInt64(item.size));
        entry.put(QStringLiteral("DLFileModificationDate"), PlistCFType::createCFDate(item.lastModified));
        dict.put(item.name, entry);
    }
    const int rc = link.sendStatusResponse(kStatusSuccess, nullptr, dict);
    if (rc != 0)
        g_throwText(
            QStringLiteral("backup2tool::sendDirContentsThrow, Could not send status response, error %1")
                .arg(rc));
}

void backup2tool::moveFilesThrow(Backup2Link& link, const PlistCFType& message) {
    QString err;
    int r = 0;
    const PlistCFType moves = message.at(1);
    if (moves.isCFDictionary()) {
        for (const auto& entry : moves.dict_items()) {
            const QString from = entry.first;
            const QString to = entry.second.CFStringQString();
            if (from.isEmpty() || to.isEmpty()) continue;
            if (!isOwnPath(from, false) || !isOwnPath(to, false)) {
                err = QLatin1String(kPathNotAllowed);
                r = QFile::RenameError;
                break;
            }
            r = hook->moveFile(root, from, to, err);
            if (r != 0) break;
        }
    }
    const QByteArray desc = err.toUtf8();
    const int rc = link.sendStatusResponse(deviceStatus(r), err.isEmpty() ? nullptr : desc.constData(),
                                           PlistCFType::createCFDictionary());
    if (rc != 0)
        g_throwText(
            QStringLiteral("backup2tool::moveFilesThrow: Could not send status response, error %1.").arg(rc));
}

void backup2tool::removeFilesThrow(Backup2Link& link, const PlistCFType& message) {
    QString err;
    // Every path is tried; one that is refused makes the answer a refusal.
    bool refused = false;
    for (const PlistCFType& item : message.at(1).array_items()) {
        const QString path = item.CFStringQString();
        if (path.isEmpty()) continue;
        if (!isOwnPath(path, false)) {
            refused = true;
            err = QLatin1String(kPathNotAllowed);
            continue;
        }
        QString refusal;
        if (hook->removeFile(root, path, refusal) != 0) {
            refused = true;
            err = refusal.isEmpty() ? QLatin1String(kPathNotAllowed) : refusal;
        } else if (!refusal.isEmpty()) {
            err = refusal;
        }
    }
    const QByteArray desc = err.toUtf8();
    const int rc = link.sendStatusResponse(refused ? kStatusNotAllowed : kStatusSuccess,
                                           err.isEmpty() ? nullptr : desc.constData(),
                                           PlistCFType::createCFDictionary());
    if (rc != 0)
        g_throwText(QStringLiteral("backup2tool::removeFilesThrow: Could not send status response, error %1.")
                        .arg(rc));
}

void backup2tool::copyItemThrow(Backup2Link& link, const PlistCFType& message) {
    QString err;
    const QString from = message.at(1).CFStringQString();
    const QString to = message.at(2).CFStringQString();
    if (from.isEmpty() || to.isEmpty())
        g_throwText(QStringLiteral("backup2tool::copyItemThrow: invalid message."));
    int r = QFile::CopyError;
    // A link named as source or destination is judged by where it leads: a copy from or onto
    // one that leaves the phone's folder is refused, as any path outside it.
    if (isOwnPath(from, true) && isOwnPath(to, true))
        r = hook->copyFile(root, from, to, err);
    else
        err = QLatin1String(kPathNotAllowed);
    // A copy the user cancelled gets no answer; the run ends at the top of the loop.
    if (isCancel()) throw RunCancelled();
    const QByteArray desc = err.toUtf8();
    const int rc = link.sendStatusResponse(deviceStatus(r), err.isEmpty() ? nullptr : desc.constData(),
                                           PlistCFType::createCFDictionary());
    if (rc != 0)
        g_throwText(
            QStringLiteral("backup2tool::copyItemThrow: Could not send status response, error %1.").arg(rc));
}
