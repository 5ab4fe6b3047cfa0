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

    enum class Outcome { Accepted, Refused, Busy, Failed };
    // What the run came to; read after the thread has ended.
    Outcome outcome() const { return m_outcome.load(); }
    bool result() const { return outcome() == Outcome::Accepted; }
    // The box text of a Busy outcome.
    const QString& busyText() const { return m_busyText; }

protected:
    void run() override;

private:
    BackupManifest& m_manifest;
    QString m_password;
    ProgressForm* m_progress;
    std::atomic<Outcome> m_outcome{Outcome::Failed};
    QString m_busyText;
};
