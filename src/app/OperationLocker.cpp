/*
 * A guard that takes one process-wide mutex without waiting and frees it only if it took it.
 */
#include "app/OperationLocker.h"

OperationLocker::OperationLocker() : locked(mutex().tryLock()) {}

OperationLocker::~OperationLocker() {
    if (locked) mutex().unlock();
}

QMutex& OperationLocker::mutex() {
    static QMutex shared;
    return shared;
}
