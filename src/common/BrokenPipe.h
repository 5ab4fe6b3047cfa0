#pragma once
// A peer that goes away (a phone unplugged, a service that closes its end) must be an
// error of the call that met it: writing to a closed socket otherwise ends the process
// with SIGPIPE, and the device libraries do not guard their sockets against it on Linux.

// Ignores SIGPIPE for the whole process. Called once at start-up, before any thread that
// talks to a device exists.
void g_ignoreBrokenPipe();
