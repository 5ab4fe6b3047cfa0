#pragma once
// The worker threads of the long store operations: loading a store's chat list, backing
// messages up into a local database, deleting messages from it. Each runs behind a modal
// ProgressForm and reports only through it.
#include <QSharedPointer>
#include <QString>
#include <QThread>

#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"

class AbsWhatsAppDb;
class IOSWhatsAppDb;
class ProgressForm;

// Loads the chats, groups and members of a store into a new WhatsAppData (page size 5000).
class LoadWhatsAppDbThread : public QThread {
    Q_OBJECT
public:
    LoadWhatsAppDbThread(QSharedPointer<AbsWhatsAppDb> db, ProgressForm& form, QObject* parent);
    ~LoadWhatsAppDbThread() override;

    // GUI thread only: loads the store behind a progress dialog and answers its data. Throws
    // std::runtime_error with the loading error's text when the loading failed and the user
    // had not cancelled; answers an empty WhatsAppData over the same store when it failed
    // after a cancel; a loading that succeeded answers its data, also after a cancel.
    static WhatsAppData loadThrow(QSharedPointer<AbsWhatsAppDb> db);

protected:
    void run() override;

private:
    ProgressForm* form;
    WhatsAppData data;
    bool failed = false;
    QString error;
};

// Copies the messages of a source into a local database, with their media files and the
// profile pictures of their chats, then repairs the store's sort order and statistics.
class BackupMessagesThread : public QThread {
    Q_OBJECT
public:
    // The store is not owned: the caller keeps it alive for the whole run.
    BackupMessagesThread(IOSWhatsAppDb* db, QSharedPointer<AbsWAMsgsSource> source, ProgressForm& form,
                         QObject* parent);
    ~BackupMessagesThread() override;

protected:
    void run() override;

private:
    IOSWhatsAppDb* db;
    QSharedPointer<AbsWAMsgsSource> source;
    ProgressForm* form;
};

// Deletes the messages of a source from a local database, together with their media files.
class DeleteLocalDbMessagesThread : public QThread {
    Q_OBJECT
public:
    // The store is not owned: the caller keeps it alive for the whole run.
    DeleteLocalDbMessagesThread(IOSWhatsAppDb* db, QSharedPointer<AbsWAMsgsSource> source, ProgressForm& form,
                                QObject* parent);
    ~DeleteLocalDbMessagesThread() override;

protected:
    void run() override;

private:
    IOSWhatsAppDb* db;
    QSharedPointer<AbsWAMsgsSource> source;
    ProgressForm* form;
};

// Puts the calling thread to sleep for the given number of seconds.
void thread_sleep(int seconds);
