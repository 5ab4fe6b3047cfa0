#pragma once
// Keeps the message search, printing and export from starting while one of them
// runs. They run in the GUI thread and process pending events, so a second command
// can arrive through the nested event loop; the guard turns it away.
#include <QMutex>

class OperationLocker {
public:
    // Takes the shared mutex when it is free; never waits.
    OperationLocker();
    // Frees the mutex when this guard took it.
    ~OperationLocker();
    OperationLocker(const OperationLocker&) = delete;
    OperationLocker& operator=(const OperationLocker&) = delete;

    // The one mutex shared by every guard of the process (not recursive, so a
    // second guard fails in the thread that holds the first as well).
    static QMutex& mutex();

    // True when this guard holds the mutex; the guarded operation returns at once
    // otherwise.
    bool locked;
};
