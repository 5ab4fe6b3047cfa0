/*
 * Turns libimobiledevice's device events into Qt signals. start() registers the static callback
 * with this object as its user data. The callback keeps only USB attach and detach events whose
 * udid passes the device-udid check, then calls the matching invoke method, which adjusts the
 * count and emits. stop() and the destructor both unsubscribe.
 */
#include "device/MobiledeviceSubscribe.h"

#include <QtDebug>

#include <libimobiledevice/libimobiledevice.h>

#include "device/mobiledevice.h"

// Runs on libimobiledevice's event thread.
static void subscribe(const idevice_event_t* event, void* user_data) {
    if (!event || !user_data) return;
    if (event->conn_type != CONNECTION_USBMUXD) return;
    if (event->event != IDEVICE_DEVICE_ADD && event->event != IDEVICE_DEVICE_REMOVE) return;
    // A null udid becomes an empty string, which then goes through the same check.
    const QString udid = QString::fromLatin1(event->udid ? event->udid : "");
    if (!mobiledevice_isDeviceUdid(udid)) {
        qWarning("MobiledeviceSubscribe: ignoring a device whose udid is not a device udid: %s",
                 qPrintable(udid.left(64)));
        return;
    }
    auto* self = static_cast<MobiledeviceSubscribe*>(user_data);
    if (event->event == IDEVICE_DEVICE_ADD)
        self->invokeNewDevice(udid);
    else
        self->invokeKickDevice(udid);
}

MobiledeviceSubscribe::MobiledeviceSubscribe(QObject* parent) : QObject(parent) {}

MobiledeviceSubscribe::~MobiledeviceSubscribe() {
    idevice_event_unsubscribe();
}

bool MobiledeviceSubscribe::start() {
    // Reset before subscribing, because events for devices already attached can arrive on the
    // event thread as soon as the subscription is accepted.
    deviceCount = 0;
    return idevice_event_subscribe(subscribe, this) == IDEVICE_E_SUCCESS;
}

int MobiledeviceSubscribe::stop() {
    return idevice_event_unsubscribe();
}

void MobiledeviceSubscribe::invokeNewDevice(const QString& udid) {
    ++deviceCount;
    emit newDevice(udid);
}

void MobiledeviceSubscribe::invokeKickDevice(const QString& udid) {
    --deviceCount;
    emit kickDevice(udid);
}
