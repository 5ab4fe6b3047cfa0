#pragma once
// One short-lived connection to one attached iPhone, pairing with it, and its lockdown
// values. Nothing here throws: operations answer bool, a library code or a null value.
#include <QString>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include "common/PlistCFType.h"
#include "device/DeviceHandles.h"

// The client label of every lockdown and service connection of the program.
extern const char* const g_mobiledeviceLabel;

// True for the udid of a real device: 40 hexadecimal digits, or 8 and 16 hexadecimal
// digits joined by "-". Anything else (a crafted USB serial such as "../..") is refused
// where a udid enters the program, because it later names folders.
bool mobiledevice_isDeviceUdid(const QString& udid);

// Whether usbmuxd holds a pair record for the device.
bool mobiledevice_hasPairRecord(const QString& udid);

// One connection to one device; frees its lockdown client, then its device handle (the
// members go in the reverse order of their declaration).
class iDevice {
public:
    explicit iDevice(const QString& deviceUdid);
    ~iDevice();
    iDevice(const iDevice&) = delete;
    iDevice& operator=(const iDevice&) = delete;

    // Finds the device among those attached through usbmuxd (never on the network).
    // A udid that is not a device udid is not looked up: IDEVICE_E_NO_DEVICE.
    idevice_error_t newDevice();
    // A lockdown connection with a session; needs a valid pair record.
    lockdownd_error_t lockdowndWithHandshake();
    // A plain lockdown connection, which also works on a device that is not paired.
    lockdownd_error_t lockdown();
    // newDevice() and then lockdowndWithHandshake(); true when both succeed.
    bool open();

    QString udid;
    IdeviceHandle device;
    LockdownHandle client;
};

// Pairing with one device through its "Trust" prompt.
class mobiledevice_pair {
public:
    explicit mobiledevice_pair(const QString& deviceUdid);
    ~mobiledevice_pair();
    mobiledevice_pair(const mobiledevice_pair&) = delete;
    mobiledevice_pair& operator=(const mobiledevice_pair&) = delete;

    // True when the device is paired already or accepted the pairing request; false
    // otherwise with error set to the text for the user. Can be called again.
    bool pair();

    QString udid;
    QString error;
};

// Lockdown values: an empty domain is the device's global domain, an empty key asks for
// the whole dictionary of the domain. A null value when the device is gone, has no pair
// record (no pairing is tried) or lacks the value. The result owns its node.
PlistCFType mobiledevice_info(const QString& udid, const QString& domain, const QString& key);
// The same on a device that is already open (its lockdown client set).
PlistCFType mobiledevice_info(iDevice* device, const QString& domain, const QString& key);

// Writes one lockdown value; the caller's value is left untouched. False for a null or
// unconnected device (no request is made), a device without pair record, or a refusal.
bool mobiledevice_set(iDevice* device, const QString& domain, const QString& key, const PlistCFType& value);
bool mobiledevice_set(const QString& udid, const QString& domain, const QString& key,
                      const PlistCFType& value);
