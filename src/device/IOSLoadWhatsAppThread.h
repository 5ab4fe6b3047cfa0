#pragma once
// The first step of reading an iPhone's WhatsApp data: a worker that may load the data
// straight from the phone and tells whether it did. Its run loads nothing, so that the
// partial device backup follows; copy() is the direct way, a download of a device folder
// over AFC that skips files whose date the file-date cache already holds.
#include <QByteArray>
#include <QDir>
#include <QSharedPointer>
#include <QString>
#include <QThread>

#include "device/BkCacheDb.h"
#include "device/IOSDevice.h"
#include "device/mobiledevice_afc.h"

class ProgressForm;

class IOSLoadWhatsAppThread : public QThread {
    Q_OBJECT

public:
    IOSLoadWhatsAppThread(QSharedPointer<IOSDevice> device, ProgressForm& form, QObject* parent);
    ~IOSLoadWhatsAppThread() override;

    // Downloads the device folder devicePath into localDir, recursively; meant to run in
    // this thread (it reads the form's cancel flag and reports to it). Throws
    // std::runtime_error when a file cannot be read or written, and the int -1 on cancel;
    // the file being written then is removed, files finished before stay.
    void copy(QString devicePath, QDir localDir, bool useCache);

    // Set by run(); read after the thread has ended.
    bool loadedDirectly = false;

protected:
    void run() override;

    QSharedPointer<IOSDevice> device;
    ProgressForm* form;
    mobiledevice_afc afc;
    QDir whatsAppRoot;
    BkCacheDb cache;
    QByteArray buffer;

private:
    bool m_afcStartTried = false;
};
