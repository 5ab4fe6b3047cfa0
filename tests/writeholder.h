#pragma once
// Another writer that holds a backup folder while the object lives (or until release()): a write
// of this program in a thread of its own, or another program (a lock on the folder's lock file
// through a descriptor of its own, as a second process takes it).
#include <QDir>
#include <QSemaphore>
#include <QThread>

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "itunes/BackupWriteLock.h"

class WriteHolder {
public:
    WriteHolder(const QString& folder, bool thisProgram) {
        if (thisProgram) {
            m_writer.reset(QThread::create([this, folder] {
                const BackupWriteLock lock{QDir(folder), BackupWriteLock::Kind::Write};
                m_held.release(lock.held() ? 1 : 2);
                m_done.acquire();
            }));
            m_writer->start();
            m_held.acquire();
            m_ok = m_held.available() == 0;
        } else {
            m_fd = ::open(QFile::encodeName(QDir(folder).filePath(BackupWriteLock::fileName())).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            m_ok = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
        }
    }
    ~WriteHolder() { release(); }
    WriteHolder(const WriteHolder&) = delete;
    WriteHolder& operator=(const WriteHolder&) = delete;

    // The folder is held.
    bool ok() const { return m_ok; }
    void release() {
        if (m_writer) {
            m_done.release();
            m_writer->wait();
            m_writer.reset();
        }
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    QSemaphore m_held;
    QSemaphore m_done;
    std::unique_ptr<QThread> m_writer;
    int m_fd = -1;
    bool m_ok = false;
};
