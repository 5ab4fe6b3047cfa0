#pragma once
// The password check of a backup, run in a worker thread under a progress form.
#include <QString>
#include <QThread>

#include <atomic>

class BackupManifest;
class ProgressForm;

class IOSiTunesBKSetPasswordThread : public QThread {
    Q_OBJECT
public:
    // Neither the backup nor the form is owned; both outlive the thread.
    IOSiTunesBKSetPasswordThread(BackupManifest& manifest, QString password, ProgressForm& progress,
                                 QObject* parent = nullptr);
    ~IOSiTunesBKSetPasswordThread() override;

    // True once a run accepted the password; read after the thread has ended.
    bool result() const { return m_result.load(); }

protected:
    void run() override;

private:
    BackupManifest& m_manifest;
    QString m_password;
    ProgressForm* m_progress;
    std::atomic<bool> m_result{false};
};
