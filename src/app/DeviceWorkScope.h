#pragma once
#include "app/MainWindow.h"

// Marks device work in progress for as long as it lives; device events that come
// meanwhile wait, and run once the last such work has ended.
class DeviceWorkScope {
public:
    explicit DeviceWorkScope(MainWindow* window) : w(window) { ++w->m_deviceWork; }
    ~DeviceWorkScope() {
        if (--w->m_deviceWork == 0 && !w->m_deviceEvents.isEmpty()) w->scheduleDeviceEvents();
    }
    DeviceWorkScope(const DeviceWorkScope&) = delete;
    DeviceWorkScope& operator=(const DeviceWorkScope&) = delete;

private:
    MainWindow* w;
};
