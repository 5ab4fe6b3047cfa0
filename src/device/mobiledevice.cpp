/*
 * Connects to one attached iPhone through libimobiledevice, pairs with it, and reads or writes its
 * lockdown values. Every lookup first checks the udid's shape. An iDevice has to find the device
 * with newDevice() before either lockdown call; otherwise those calls answer
 * LOCKDOWN_E_INVALID_ARG. Reads and writes by udid open the device only when usbmuxd already holds
 * a pair record, so they never start a pairing; pair() is the only path that asks for one.
 */
#include "device/mobiledevice.h"

#include <QRegularExpression>
#include <QtDebug>

#include <plist/plist.h>
#include <usbmuxd.h>

#include <cstdlib>

#include "common/PlatformAdvice.h"

const char* const g_mobiledeviceLabel = "TAMBERLINOX";

bool mobiledevice_isDeviceUdid(const QString& udid) {
    // Built once. \A and \z anchor the whole string, so even a trailing newline fails. It matches
    // 40 hex digits, or 8 hex digits, "-", then 16 hex digits.
    static const QRegularExpression re(
        QStringLiteral("\\A(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16})\\z"));
    return re.match(udid).hasMatch();
}

bool mobiledevice_hasPairRecord(const QString& udid) {
    if (!mobiledevice_isDeviceUdid(udid)) return false;
    char* data = nullptr;
    uint32_t size = 0;
    // The buffer is freed whatever the result, since free(nullptr) does nothing. A record counts
    // only when the call succeeded and returned at least one byte.
    const int rc = usbmuxd_read_pair_record(udid.toUtf8().constData(), &data, &size);
    std::free(data);
    return rc == 0 && size > 0;
}

// ---- iDevice ----------------------------------------------------------------------------

iDevice::iDevice(const QString& deviceUdid) : udid(deviceUdid) {}

iDevice::~iDevice() = default;

idevice_error_t iDevice::newDevice() {
    if (!mobiledevice_isDeviceUdid(udid)) {
        qWarning("iDevice::newDevice: ignoring a device whose udid is not a device udid: %s",
                 qPrintable(udid.left(64)));
        return IDEVICE_E_NO_DEVICE;
    }
    // Any earlier handle is released first, so newDevice() can be called again on the same object.
    device.reset();
    return idevice_new_with_options(handleOut(device), udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX);
}

lockdownd_error_t iDevice::lockdowndWithHandshake() {
    if (!device) return LOCKDOWN_E_INVALID_ARG;
    // An earlier lockdown client is dropped before the new one is made, as in newDevice().
    client.reset();
    return lockdownd_client_new_with_handshake(device.get(), handleOut(client), g_mobiledeviceLabel);
}

lockdownd_error_t iDevice::lockdown() {
    if (!device) return LOCKDOWN_E_INVALID_ARG;
    client.reset();
    return lockdownd_client_new(device.get(), handleOut(client), g_mobiledeviceLabel);
}

bool iDevice::open() {
    if (newDevice() != IDEVICE_E_SUCCESS) return false;
    return lockdowndWithHandshake() == LOCKDOWN_E_SUCCESS;
}

// ---- pairing ------------------------------------------------------------------------------

mobiledevice_pair::mobiledevice_pair(const QString& deviceUdid) : udid(deviceUdid) {}

mobiledevice_pair::~mobiledevice_pair() = default;

bool mobiledevice_pair::pair() {
    iDevice dev(udid);
    QString detail;
    if (dev.newDevice() != IDEVICE_E_SUCCESS) {
        detail = QStringLiteral("No device found.");
    } else if (dev.lockdowndWithHandshake() == LOCKDOWN_E_SUCCESS) {
        return true;
    } else {
        // Without a session, a plain lockdown connection still lets lockdownd_pair show the
        // phone's Trust prompt.
        const lockdownd_error_t rc = dev.lockdown();
        if (rc != LOCKDOWN_E_SUCCESS) {
            detail = QString::asprintf("Could not connect to lockdownd, error code %d\n", int(rc));
        } else if (lockdownd_pair(dev.client.get(), nullptr) == LOCKDOWN_E_SUCCESS) {
            return true;
        }
    }
    error = QStringLiteral("%1<br/><br/>Error detail: %2").arg(platformadvice::pairingFailed(), detail);
    return false;
}

// ---- lockdown values ------------------------------------------------------------------------

// Opens the device for a value read or write: found, paired already, and a session made.
// A device without pair record is not opened, so that no pairing starts behind the
// caller's back (the handshake would send a pairing request of its own).
static bool openPaired(iDevice& dev) {
    // A missing device fails before the pair record is looked up. A device without a record fails
    // before the handshake, which would otherwise send a pairing request.
    if (dev.newDevice() != IDEVICE_E_SUCCESS) return false;
    if (!mobiledevice_hasPairRecord(dev.udid)) return false;
    return dev.lockdowndWithHandshake() == LOCKDOWN_E_SUCCESS;
}

PlistCFType mobiledevice_info(const QString& udid, const QString& domain, const QString& key) {
    iDevice dev(udid);
    if (!openPaired(dev)) return PlistCFType();
    return mobiledevice_info(&dev, domain, key);
}

PlistCFType mobiledevice_info(iDevice* device, const QString& domain, const QString& key) {
    if (!device || !device->client) return PlistCFType();
    const QByteArray d = domain.toUtf8();
    const QByteArray k = key.toUtf8();
    plist_t node = nullptr;
    const lockdownd_error_t rc =
        lockdownd_get_value(device->client.get(), domain.isEmpty() ? nullptr : d.constData(),
                            key.isEmpty() ? nullptr : k.constData(), &node);
    // Whatever arrived is owned here, also when the call failed.
    PlistCFType value(node, true);
    // On failure the received node, if any, is freed when value goes out of scope.
    if (rc != LOCKDOWN_E_SUCCESS) return PlistCFType();
    return value;
}

bool mobiledevice_set(iDevice* device, const QString& domain, const QString& key, const PlistCFType& value) {
    if (!device || !device->client || value.isNull()) return false;
    // The copy is handed over to lockdownd_set_value, which takes ownership of the node it is
    // given. This leaves the caller's value untouched.
    plist_t copy = plist_copy(static_cast<plist_t>(value.ref()));
    if (!copy) return false;
    // An empty domain is the global one: the request then carries no Domain at all.
    const QByteArray d = domain.toUtf8();
    // The temporary from key.toUtf8() lives until the end of this full expression, so its
    // constData() stays valid during the call.
    return lockdownd_set_value(device->client.get(), domain.isEmpty() ? nullptr : d.constData(),
                               key.toUtf8().constData(), copy) == LOCKDOWN_E_SUCCESS;
}

bool mobiledevice_set(const QString& udid, const QString& domain, const QString& key,
                      const PlistCFType& value) {
    iDevice dev(udid);
    if (!openPaired(dev)) return false;
    return mobiledevice_set(&dev, domain, key, value);
}
