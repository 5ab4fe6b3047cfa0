#include "device/LateDeviceRuns.h"

#include <QHash>

#include <chrono>
#include <condition_variable>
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

int count() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    int n = 0;
    for (const int c : t.running) n += c;
    return n;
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

}  // namespace latedeviceruns
