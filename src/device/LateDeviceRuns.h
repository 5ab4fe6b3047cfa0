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
// waited for before the end goes on.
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

}  // namespace latedeviceruns
