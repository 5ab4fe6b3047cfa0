#include "device/LateDeviceRuns.h"

#include <QHash>
#include <QtGlobal>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace latedeviceruns {

namespace {

// One table for the process. It is never destroyed: a thread that ends after the process's
// static objects went still finds it.
struct Table {
    std::mutex mutex;
    std::condition_variable changed;
    QHash<QString, int> running;
    // Held while handles are freed; the process's end takes it before it goes on.
    std::mutex releaseMutex;
    bool ending = false;  // under releaseMutex
};

void endAtExit() {
    beginEnd();
}

Table& table() {
    static Table* const t = [] {
        auto* made = new Table;
        std::atexit(endAtExit);
        return made;
    }();
    return *t;
}

}  // namespace

void enter(const QString& udid) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    ++t.running[udid];
}

void leave(const QString& udid) {
    Table& t = table();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.running.find(udid);
        if (it != t.running.end() && --it.value() <= 0) t.running.erase(it);
    }
    t.changed.notify_all();
}

bool isBusy(const QString& udid) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.running.contains(udid);
}

bool waitFree(const QString& udid, int ms) {
    Table& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    return t.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !t.running.contains(udid); });
}

namespace {

int countLocked(const Table& t) {
    int n = 0;
    for (const int c : t.running) n += c;
    return n;
}

}  // namespace

int count() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return countLocked(t);
}

bool releaseUnlessEnding(const std::function<void()>& release) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.releaseMutex);
    if (t.ending) return false;
    release();
    return true;
}

void beginEnd() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.releaseMutex);
    t.ending = true;
}

void finishProcess(int code, int ms) {
    Table& t = table();
    {
        std::unique_lock<std::mutex> lock(t.mutex);
        if (t.changed.wait_for(lock, std::chrono::milliseconds(ms), [&t] { return countLocked(t) == 0; }))
            return;
    }
    qWarning(
        "latedeviceruns: %d conversation(s) with a phone still going on at the end; the process ends "
        "without the libraries' exit-time clean-up",
        count());
    // A free under way ends first; no other begins.
    beginEnd();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace latedeviceruns
