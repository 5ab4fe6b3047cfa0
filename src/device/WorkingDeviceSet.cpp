/*
 * Keeps a process-wide key-to-value table guarded by one mutex, and a locker that adds its key
 * when built and removes it when destroyed, so a device stays listed only while that locker lives.
 */
#include "device/WorkingDeviceSet.h"

#include <QMutexLocker>
#include <QSharedPointer>

WorkingDeviceSet* WorkingDeviceSet::instance() {
    // A function-local static: C++ builds it once, even when several threads make the first call
    // together, and it lasts until the process exits.
    static const QSharedPointer<WorkingDeviceSet> set(new WorkingDeviceSet);
    return set.data();
}

void WorkingDeviceSet::set(const QString& key, const QVariant& value) {
    QMutexLocker lock(&m_mutex);
    m_devices.insert(key, value);
}

QVariant WorkingDeviceSet::get(const QString& key) {
    QMutexLocker lock(&m_mutex);
    return m_devices.value(key);
}

void WorkingDeviceSet::remove(const QString& key) {
    QMutexLocker lock(&m_mutex);
    m_devices.remove(key);
}

bool WorkingDeviceSet::contains(const QString& key) {
    QMutexLocker lock(&m_mutex);
    return m_devices.contains(key);
}

WorkingDeviceLocker::WorkingDeviceLocker(const QString& key, const QVariant& value) : m_key(key) {
    WorkingDeviceSet::instance()->set(key, value);
}

WorkingDeviceLocker::~WorkingDeviceLocker() {
    WorkingDeviceSet::instance()->remove(m_key);
}
