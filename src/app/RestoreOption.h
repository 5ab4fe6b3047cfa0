#pragma once
// The vendor's option that chooses how a restore rewrites an iPhone: normal mode (the
// phone's system files too, then a reboot) or system mode. Asked of the vendor's server
// over HTTPS; once the server has given a value of 0 or more it is kept for the rest of
// the process, otherwise the next call asks again.

// Largest time one request may take, connection and answer together.
constexpr int kRestoreOptionTimeoutMs = 5000;

// True when the restore is to run in system mode. Blocks the calling (GUI) thread for at
// most kRestoreOptionTimeoutMs, processing no user input meanwhile; every failure (no
// server, a slow one, an answer that is not a JSON object, a value that is not a number)
// gives normal mode.
bool isItunesRestoreUsingSystemMode();

// For tests only: forgets the kept value, so that the next call asks again.
void resetRestoreOptionForTesting();
