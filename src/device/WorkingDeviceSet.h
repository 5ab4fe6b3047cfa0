#pragma once
// A process-wide table of the devices some job is working on, each with a value the job
// chooses; any thread may ask whether a device is in it.
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariant>

class WorkingDeviceSet {
public:
    // The one table of the process, made on the first call (safe from several threads).
    static WorkingDeviceSet* instance();

    void set(const QString& key, const QVariant& value);
    // An invalid QVariant for an absent key.
    QVariant get(const QString& key);
    void remove(const QString& key);
    bool contains(const QString& key);

private:
    QHash<QString, QVariant> m_devices;
    QMutex m_mutex;
};

// Puts one device into the table for exactly its own lifetime. Two lockers of one key
// share the entry: the later value replaces the earlier, and the first to go removes it.
class WorkingDeviceLocker {
public:
    WorkingDeviceLocker(const QString& key, const QVariant& value);
    ~WorkingDeviceLocker();
    WorkingDeviceLocker(const WorkingDeviceLocker&) = delete;
    WorkingDeviceLocker& operator=(const WorkingDeviceLocker&) = delete;

private:
    QString m_key;
};
