#pragma once
// Merges the messages of any source into the local copy of a phone's WhatsApp databases (the
// device's WhatsApp root: ChatStorage.sqlite, ChatSearch.sqlite, profile pictures and media)
// and notes which media files a backup of the phone must receive, and where.
#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QThread>

class AbsWAMsgsSource;
class IOSDevice;
class ProgressForm;

class IOSRestoreWAMessagesThread : public QThread {
    Q_OBJECT
public:
    // Stores the three; opens nothing.
    IOSRestoreWAMessagesThread(QSharedPointer<IOSDevice> device, QSharedPointer<AbsWAMsgsSource> source,
                               ProgressForm& form, QObject* parent);
    ~IOSRestoreWAMessagesThread() override;

    // Send the results straight to the phone over AFC as well. Off unless the caller asks for
    // it: no merge writes into the phone's own store by default.
    bool sendDirect = false;
    // Copy the media files and chat pictures of the merged messages into the local copy where
    // it lacks them (the phone's mirror, which the window shows afterwards). A merge into a
    // backup turns it off: its copy is thrown away, and the backup takes the files from the
    // source itself (`files` names the source's files).
    bool filesIntoCopy = true;
    // Messages handled by the last run; 0 until a run ends without error or cancel.
    int count = 0;
    // The local copies of the two databases; set by run.
    QString chatStoragePath;
    QString chatSearchPath;
    // The backup domain of WhatsApp's media on this phone; set by run.
    QString domain;
    // Local media file (absolute path) -> its path inside `domain` of a backup.
    QHash<QString, QString> files;
    QSharedPointer<IOSDevice> device;
    QSharedPointer<AbsWAMsgsSource> source;
    ProgressForm* form;

protected:
    void run() override;

private:
    bool cancelled() const;
};
