#pragma once
// The conversations with a phone that go on after their job ended. A cancel that comes while
// the library still waits on the phone (for the service to start, for the handshake or the
// version exchange) does not wait with it: the job ends at once, and the thread that connects
// goes on alone with the handles it owns until the library answers, then frees them and ends
// without touching the phone's backup or any folder. Meanwhile its phone is busy here, so that
// the next conversation with that phone waits for it instead of meeting it.
//
// At the process's end such a thread is left where it is: once the end has begun it frees
// nothing more (the library may be going down under it), and a free that is under way is
// waited for before the end goes on. A program ends through finishProcess(), so that the
// libraries' own exit-time clean-up never runs while such a thread is inside them.
#include <QString>

#include <functional>

namespace latedeviceruns {

// One conversation with udid starts / has ended (any thread).
void enter(const QString& udid);
void leave(const QString& udid);

// Whether a conversation with udid is going on.
bool isBusy(const QString& udid);
// Waits up to ms for udid to be free; true when it is.
bool waitFree(const QString& udid, int ms);
// How many conversations are going on, of all phones.
int count();

// Runs release (which frees library handles) unless the process's end has begun; the end
// waits for it meanwhile. False when it did not run.
bool releaseUnlessEnding(const std::function<void()>& release);
// Marks the process's end; called at exit, and by a program that ends before its exit.
void beginEnd();

// The end of a program whose own work is done and saved (its window gone, its files closed):
// waits up to ms for the conversations with phones to end, and returns when none is left, for
// the usual return from main. When one is still going on then, it may be inside the library,
// under which the exit-time clean-up of the libraries (OpenSSL's, run at exit) must not run:
// the end is marked, the standard streams are flushed, and the process ends with code at once,
// running no exit-time clean-up at all.
void finishProcess(int code, int ms);

}  // namespace latedeviceruns
