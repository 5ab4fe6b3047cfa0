/*
 * Runs a small pool of helper threads fed by a bounded queue. add reserves a result slot and
 * queues the job; work takes jobs and stores each result in its slot; finishThrow waits until the
 * queue is empty and no helper is busy. One mutex guards the queue, the results, the busy count
 * and the stop flag. m_work wakes the helpers, and m_room wakes callers waiting for space or for
 * completion.
 */
#include "itunes/StoredFileWriters.h"

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

#include <cerrno>
#include <ctime>
#include <exception>
#include <system_error>

#include <sys/stat.h>

#include "common/DiskFull.h"
#include "common/ThrowText.h"

StoredFileWriters::~StoredFileWriters() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // Clearing the queue releases the descriptors of jobs not yet begun; each helper returns
        // at its next wait.
        m_queue.clear();
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

int StoredFileWriters::add(Job& job) {
    if (m_threads.empty() && !start()) return -1;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.size() >= kWaiting) {
        m_work.notify_all();
        m_room.wait(lock, [&] { return m_queue.size() < kWaiting; });
    }
    const int at = int(m_results.size());
    m_results.emplace_back();
    m_queue.emplace_back(at, std::move(job));
    // Helpers are woken only once 16 jobs wait; a smaller batch sits until more arrive or
    // finishThrow wakes them.
    const bool wake = m_queue.size() >= kWakeFor;
    lock.unlock();
    if (wake) m_work.notify_all();
    return at;
}

void StoredFileWriters::finishThrow() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_work.notify_all();
    m_room.wait(lock, [&] { return m_queue.empty() && m_busy == 0; });
    for (const Result& result : m_results)
        if (result.failed) g_throwText(result.error);
}

bool StoredFileWriters::start() {
    // One core is left for the caller, within 1 to 3 helpers: 8 cores give 3, and 2 cores or 1
    // core give 1.
    const int count = qBound(1, QThread::idealThreadCount() - 1, 3);
    for (int i = 0; i < count; ++i) {
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // the helpers there do it all
        }
    }
    return !m_threads.empty();
}

void StoredFileWriters::work() {
    for (;;) {
        std::pair<int, Job> next;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_work.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
            // The busy count rises under the same lock as the pop, so finishThrow never sees an
            // empty queue with no one busy while a job is in hand.
            ++m_busy;
        }
        m_room.notify_all();
        Result result;
        Job& job = next.second;
        try {
            result.written =
                BackupManifest::writeStoredFileThrow(job.source.get(), job.out.get(), job.named, job.key);
            // The file's time is its record's.
            const struct timespec times[2] = {{time_t(job.time), 0}, {time_t(job.time), 0}};
            if (::futimens(job.out.get(), times) != 0 || !job.out.close())
                g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                                .arg(job.named, g_ioErrorText(errno)));
        } catch (const std::exception& e) {
            result.failed = true;
            result.error = QString::fromUtf8(e.what());
            m_failed.store(true, std::memory_order_relaxed);
        }
        job.source.close();
        job.out.close();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results[size_t(next.first)] = std::move(result);
            --m_busy;
        }
        m_room.notify_all();
    }
}
