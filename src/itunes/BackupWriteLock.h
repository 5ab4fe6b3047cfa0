#pragma once
// One program at a time writes into a backup folder: a writer holds BackupWriteLock (a lock file
// "Tamberlinox-write.lock" in the folder, locked with flock) from its first temporary file to the
// end of its journal, and an undo holds it through its own moves. A run that reads the backup
// before it writes (an export: its copy-out, merge, undo guard and write) takes the lock once
// before its first read and hands it to each of its steps, which work under it.
#include <QDir>
#include <QThread>
#include <QString>

class BackupWriteLock {
public:
    enum class Kind {
        Guard,  // an undo guard: holds the folder for a whole write and admits one Write under it
        Write,  // one write
        Check,  // recovery before a read: taken only while nobody else holds the folder
    };
    // Tries once, without waiting.
    BackupWriteLock(const QDir& folder, Kind kind);
    // Under handed, when it holds folder: held at once, without a lock of its own (handed lets
    // go); checks made in this thread while this object lives are nested. Without handed (null)
    // as above.
    BackupWriteLock(const QDir& folder, Kind kind, const BackupWriteLock* handed);
    ~BackupWriteLock();
    BackupWriteLock(const BackupWriteLock&) = delete;
    BackupWriteLock& operator=(const BackupWriteLock&) = delete;

    // The folder is ours (for a Check also when no lock file can be made in a folder nobody can
    // write into).
    bool held() const { return m_held; }
    // Another writer (another program, or another run of this one) holds the folder.
    bool busy() const { return m_busy; }
    // Busy, and the holder is a write of this program (in another thread).
    bool ours() const { return m_ours; }
    // A check made in a thread whose guard or write holds the folder already.
    bool nested() const { return m_nested; }
    // Why the lock could not be taken when neither held nor busy.
    const QString& error() const { return m_error; }

    // The lock file's name in the backup folder.
    static QString fileName();
    // The box text that refuses a second writer.
    static QString busyText();
    // The box text that refuses a read or a write while this program writes into the folder.
    static QString ownWriteText();

private:
    QString m_key;
    Kind m_kind;
    bool m_held = false;
    bool m_busy = false;
    bool m_owner = false;   // this object locked the file
    bool m_joined = false;  // a write admitted under this program's undo guard
    bool m_under = false;   // working under a lock handed to it
    Qt::HANDLE m_thread = nullptr;
    bool m_nested = false;
    bool m_ours = false;
    QString m_error;
};
