/*
 * Takes and releases an IOKit display-awake power assertion on macOS; on other platforms taking
 * returns 0 and releasing does nothing.
 */
#include "app/PowerAssertion.h"
#include <QtGlobal>

#ifdef Q_OS_MACOS
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

unsigned int g_takeDisplayAwakeAssertion() {
    IOPMAssertionID id = 0;
    const IOReturn rc = IOPMAssertionCreateWithName(CFSTR("NoDisplaySleepAssertion"), 255,
                                                    CFSTR("Describe Activity Type"), &id);
    // A failed create gives 0, which release then ignores.
    return rc == kIOReturnSuccess ? id : 0;
}

void g_releaseDisplayAwakeAssertion(unsigned int id) {
    if (id != 0) IOPMAssertionRelease(id);
}

#else

unsigned int g_takeDisplayAwakeAssertion() {
    return 0;
}

void g_releaseDisplayAwakeAssertion(unsigned int) {}

#endif
