#pragma once
// Small stored files are written by helper threads while a write into a backup goes on through
// its items: each one's bytes are read, hashed, enciphered where the backup is and written by a
// helper, so that thousands of small files cost the write little more than their names. The
// write keeps everything else (the names, the records, the log, the order of its errors).
#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/FileUtils.h"
#include "itunes/BackupManifest.h"

class StoredFileWriters {
public:
    // A file to write: the local file's descriptor, the new temporary stored file's descriptor,
    // the backup's file as failure texts name it (never the temporary name), its key (empty:
    // plain) and the time its record gives it.
    struct Job {
        UniqueFd source;
        UniqueFd out;
        QString named;
        QByteArray key;
        quint32 time = 0;
    };
    // Files up to this size go to the helpers; a larger one is written by the caller itself, so
    // that its progress and a cancel mean what they say.
    static constexpr qint64 kLargest = 1 << 20;

    StoredFileWriters() = default;
    StoredFileWriters(const StoredFileWriters&) = delete;
    StoredFileWriters& operator=(const StoredFileWriters&) = delete;
    // Files not yet begun are dropped, those under way end; no helper outlives the object.
    ~StoredFileWriters();

    // Hands job over and answers its number for written(); -1 when no helper could be started
    // (job is then untouched, for the caller to write).
    int add(Job& job);
    // A file handed over has failed.
    bool failed() const { return m_failed.load(std::memory_order_relaxed); }
    // Waits until every file handed over is written; throws the failure of the first of them (in
    // the order handed over) that failed.
    void finishThrow();
    // What the helper learnt of file at while it wrote it; after finishThrow.
    const BackupManifest::Written& written(int at) const { return m_results.at(size_t(at)).written; }

private:
    struct Result {
        BackupManifest::Written written;
        bool failed = false;
        QString error;
    };
    // Each waiting file holds two descriptors: only a few wait at once.
    static constexpr size_t kWaiting = 64;
    // The helpers are woken for a few files at a time: waking one for each small file would
    // cost about as much as writing it.
    static constexpr size_t kWakeFor = 16;

    bool start();
    void work();

    std::mutex m_mutex;
    std::condition_variable m_work;  // a file waits, or the helpers are to stop
    std::condition_variable m_room;  // a file was taken or written
    std::deque<std::pair<int, Job>> m_queue;
    std::vector<Result> m_results;
    int m_busy = 0;
    bool m_stop = false;
    std::atomic<bool> m_failed{false};
    std::vector<std::thread> m_threads;
};
