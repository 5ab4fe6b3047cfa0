#pragma once
// The vendor's option that chooses how a restore rewrites an iPhone: normal mode (the
// phone's system files too, then a reboot) or system mode. Asked of the vendor's server
// over HTTPS; once the server has given a value of 0 or more it is kept for the rest of
// the process, otherwise the next call asks again.

#include <QByteArray>

// Largest time one request may take, connection and answer together.
constexpr int kRestoreOptionTimeoutMs = 5000;

// True when the restore is to run in system mode. Blocks the calling (GUI) thread for at
// most kRestoreOptionTimeoutMs, processing no user input meanwhile; every failure (no
// server, a slow one, an answer that is not a JSON object, a value that cannot be taken as
// an integer) gives normal mode.
bool isItunesRestoreUsingSystemMode();

// Reads the option from the server's answer: the body up to its first zero byte as JSON
// (comments allowed, text after the value ignored); when that is an object, its
// "system_mode" as an integer (0 when missing or null, a truth value as 0 or 1, a
// fraction cut towards zero). False, and value untouched, when the body is no JSON object
// or the value cannot be taken as an integer (text, array, object, out of range).
bool g_readRestoreOption(const QByteArray& reply, int* value);

// For tests only: forgets the kept value, so that the next call asks again.
void resetRestoreOptionForTesting();
