#pragma once
// Keeps the display awake while the program runs (an IOKit power assertion on
// macOS; elsewhere there is nothing to take and the call reports failure).

// Takes the assertion and answers its id, or 0 when none was taken.
unsigned int g_takeDisplayAwakeAssertion();

// Releases an assertion taken above; 0 releases nothing.
void g_releaseDisplayAwakeAssertion(unsigned int id);
