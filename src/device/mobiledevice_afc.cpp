/*
 * Wraps libimobiledevice's AFC client: AfcFile holds one open handle on a borrowed client, and
 * mobiledevice_afc builds that client on top of the device and lockdown session of its iDevice
 * base. startService() chains device, lockdown handshake, the "com.apple.afc" service and the AFC
 * client; every other call first checks that the client exists. Raw status integers pass through
 * afcStatus(), so unknown codes collapse to AFC_E_UNKNOWN_ERROR. Whole-file copies open an
 * AfcFile, move data in 8192-byte blocks and close it.
 */
#include "device/mobiledevice_afc.h"

#include <QBuffer>
#include <QDir>
#include <QIODevice>

#include <cmath>

namespace {

constexpr int kTransferBlock = 8192;

// The phone's status as the library hands it on: any number the phone answered with, also one
// above the codes the library names. It is kept as an integer, never stored in the library's
// enumeration, whose range it can leave; a status outside the known codes counts as the
// library's unknown error.
int afcStatus(int raw) {
    // Values lying between the two ranges count as unknown as well.
    const bool known = (raw >= AFC_E_SUCCESS && raw <= AFC_E_INTERNAL_ERROR) ||
                       (raw >= AFC_E_MUX_ERROR && raw <= AFC_E_DIR_NOT_EMPTY);
    return known ? raw : int(AFC_E_UNKNOWN_ERROR);
}

}  // namespace

// ---- AfcFile ---------------------------------------------------------------------------------

AfcFile::~AfcFile() {
    close();
}

int AfcFile::read(char* buffer, int length) {
    // A negative length would wrap to a huge uint32_t on the library call.
    if (!isOpen() || !buffer || length < 0) return -1;
    uint32_t n = 0;
    if (afc_file_read(client, handle, buffer, uint32_t(length), &n) != AFC_E_SUCCESS) return -1;
    // A count above the length asked for is taken as an error, by the same rule as write().
    return n > uint32_t(length) ? -1 : int(n);
}

int AfcFile::write(const char* buffer, int length) {
    if (!isOpen() || !buffer || length < 0) return -1;
    uint32_t n = 0;
    if (afc_file_write(client, handle, buffer, uint32_t(length), &n) != AFC_E_SUCCESS) return -1;
    // The library reports a connection that failed halfway as success with a count it
    // derived from the bytes sent, which can wrap: a count above the length is no count.
    return n > uint32_t(length) ? -1 : int(n);
}

int AfcFile::lock(afc_lock_op_t op) {
    // The lock request is never sent without an open handle.
    if (!isOpen()) return AFC_E_UNKNOWN_ERROR;
    return afcStatus(afc_file_lock(client, handle, op));
}

void AfcFile::close() {
    if (!isOpen()) return;
    afc_file_close(client, handle);
    // A handle of 0 means closed for isOpen(), so close() and the destructor may run again.
    handle = 0;
}

// ---- mobiledevice_afc ------------------------------------------------------------------------

mobiledevice_afc::mobiledevice_afc(const QString& deviceUdid) : iDevice(deviceUdid) {}

mobiledevice_afc::~mobiledevice_afc() {
    closeService();
}

bool mobiledevice_afc::startService() {
    return startService(nullptr);
}

bool mobiledevice_afc::startService(const std::function<bool()>& stopped) {
    // An existing client answers true without consulting stopped.
    if (afc) return true;
    // A null stopped never stops the start.
    const auto stop = [&stopped] { return stopped && stopped(); };
    if (stop() || newDevice() != IDEVICE_E_SUCCESS) return false;
    if (stop() || lockdowndWithHandshake() != LOCKDOWN_E_SUCCESS) return false;
    if (stop()) return false;
    // The service descriptor is only needed to make the AFC client and is freed right after.
    ServiceHandle service;
    if (lockdownd_start_service(client.get(), "com.apple.afc", handleOut(service)) != LOCKDOWN_E_SUCCESS)
        return false;
    if (stop()) return false;
    const int rc = afcStatus(afc_client_new(device.get(), service.get(), handleOut(afc)));
    service.reset();
    // handleOut may leave a partial client behind on failure; resetting it keeps isStarted()
    // false.
    if (rc != AFC_E_SUCCESS) {
        afc.reset();
        return false;
    }
    return true;
}

void mobiledevice_afc::closeService() {
    afc.reset();
}

bool mobiledevice_afc::restartService() {
    // Freed in dependency order: the AFC client before the lockdown client, the lockdown client
    // before the device.
    afc.reset();
    client.reset();
    device.reset();
    return startService();
}

_AfcFileInfo mobiledevice_afc::fileInfo(const QString& path) {
    _AfcFileInfo info;
    // Any failure yields a default record, which is invalid because its type is empty.
    return fileInfoStatus(path, info) == AFC_E_SUCCESS ? info : _AfcFileInfo();
}

int mobiledevice_afc::fileInfoStatus(const QString& path, _AfcFileInfo& info) {
    // Cleared first so that every early return leaves no stale data in info.
    info = _AfcFileInfo();
    if (!afc) return AFC_E_MUX_ERROR;
    AfcList list;
    const int rc = afcStatus(afc_get_file_info(afc.get(), path.toUtf8().constData(), handleOut(list)));
    if (rc != AFC_E_SUCCESS) return rc;
    // The library takes some answers for success that carry no information (a status beyond
    // 32 bits, an empty data packet): that is no record, and no word that the path is free.
    if (!list) return AFC_E_UNKNOWN_ERROR;
    _AfcFileInfo read(path);
    // The list alternates key and value; the loop ends at the first null in either slot, so a
    // trailing key without a value is ignored.
    for (char** p = list.get(); p[0] && p[1]; p += 2) {
        const char* key = p[0];
        const char* value = p[1];
        if (qstrcmp(key, "st_ifmt") == 0) {
            read.type = QString::fromLatin1(value);
        } else if (qstrcmp(key, "st_size") == 0) {
            read.size = QByteArray(value).toLongLong();
        } else if (qstrcmp(key, "st_mtime") == 0) {
            const qint64 ns = QByteArray(value).toLongLong();
            // The device gives nanoseconds; dividing by 10^6 and truncating toward zero yields
            // milliseconds, e.g. "1500000999" becomes 1500 ms.
            read.mtime = QDateTime::fromMSecsSinceEpoch(qint64(std::trunc(double(ns) / 1000000.0)), Qt::UTC);
        }
    }
    // A record without "st_ifmt" has no type and counts as no answer.
    if (!read.isValid()) return AFC_E_UNKNOWN_ERROR;
    info = read;
    return AFC_E_SUCCESS;
}

QStringList mobiledevice_afc::ls(const QString& dir, bool skipDots) {
    QStringList names;
    if (!afc) return names;
    AfcList list;
    const int rc = afcStatus(afc_read_directory(afc.get(), dir.toUtf8().constData(), handleOut(list)));
    if (rc != AFC_E_SUCCESS || !list) return names;
    // The list ends with a null pointer.
    for (char** p = list.get(); *p; ++p) {
        const QString name = QString::fromUtf8(*p);
        if (skipDots && (name == QLatin1String(".") || name == QLatin1String(".."))) continue;
        names.append(name);
    }
    return names;
}

QList<_AfcFileInfo> mobiledevice_afc::ls_finfo(const QString& dir) {
    QList<_AfcFileInfo> infos;
    if (!afc) return infos;
    const QDir folder(dir);
    for (const QString& name : ls(dir, true)) {
        // absoluteFilePath joins name onto dir; a relative dir would be resolved against this
        // computer's working folder.
        _AfcFileInfo info = fileInfo(folder.absoluteFilePath(name));
        if (info.isValid()) infos.append(info);
    }
    return infos;
}

bool mobiledevice_afc::mkdir(const QString& path) {
    return afc && afc_make_directory(afc.get(), path.toUtf8().constData()) == AFC_E_SUCCESS;
}

bool mobiledevice_afc::del(const QString& path) {
    return afc && afc_remove_path_and_contents(afc.get(), path.toUtf8().constData()) == AFC_E_SUCCESS;
}

bool mobiledevice_afc::rename(const QString& from, const QString& to) {
    return afc &&
           afc_rename_path(afc.get(), from.toUtf8().constData(), to.toUtf8().constData()) == AFC_E_SUCCESS;
}

bool mobiledevice_afc::openFile(const QString& path, afc_file_mode_t mode, AfcFile& file) {
    if (!afc) return false;
    uint64_t handle = 0;
    // A handle of 0 would read as closed on AfcFile, so it is refused even when the call succeeds.
    if (afc_file_open(afc.get(), path.toUtf8().constData(), mode, &handle) != AFC_E_SUCCESS || handle == 0)
        return false;
    // The file borrows the client pointer: closeService() or restartService() leaves it dangling.
    file.client = afc.get();
    file.handle = handle;
    return true;
}

void mobiledevice_afc::readFileContent(const QString& path, QIODevice& out) {
    if (!afc) return;
    AfcFile file;
    if (!readFile(path, file)) return;
    QByteArray buffer(kTransferBlock, Qt::Uninitialized);
    for (;;) {
        const int n = file.read(buffer.data(), kTransferBlock);
        // 0 marks the end of the file and -1 an error; both end the copy.
        if (n < 1) break;
        out.write(buffer.constData(), n);
    }
    file.close();
}

QByteArray mobiledevice_afc::readFileContent(const QString& path) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    readFileContent(path, out);
    // Empty when the file could not be opened.
    return out.data();
}

void mobiledevice_afc::writeFileContent(const QString& path, QIODevice& in) {
    if (!afc) return;
    AfcFile file;
    if (!writeFile(path, file)) return;
    QByteArray buffer(kTransferBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), kTransferBlock);
        if (n <= 0) break;
        // n is at most kTransferBlock, so the cast is exact.
        file.write(buffer.constData(), int(n));
    }
    file.close();
}

void mobiledevice_afc::writeFileContent(const QString& path, const QByteArray& data) {
    QBuffer in;
    in.setData(data);
    in.open(QIODevice::ReadOnly);
    writeFileContent(path, in);
}
