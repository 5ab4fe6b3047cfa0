#pragma once
// Device events: libimobiledevice's hot-plug events of USB-attached iPhones as Qt signals.
#include <QObject>
#include <QString>

#include <atomic>

class MobiledeviceSubscribe : public QObject {
    Q_OBJECT

public:
    explicit MobiledeviceSubscribe(QObject* parent = nullptr);
    ~MobiledeviceSubscribe() override;

    // Sets the count to 0 and subscribes; true when the library accepted. Devices that are
    // attached already are reported too.
    bool start();
    // Ends the subscription; the library's code.
    int stop();

    // Called on the library's event thread: change the count, then emit the signal
    // (delivered queued to receivers in other threads).
    void invokeNewDevice(const QString& udid);
    void invokeKickDevice(const QString& udid);

    // Attached USB devices seen since start(): +1 per attach, -1 per detach event.
    // Written on the event thread, read on the GUI thread.
    std::atomic<int> deviceCount{0};

signals:
    void newDevice(QString devid);
    void kickDevice(QString devid);
};
