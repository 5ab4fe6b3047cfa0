#pragma once
// The socket under a backup client's connection to the phone, and what a cancel does with
// it. libimobiledevice gives no call for a client's socket and libusbmuxd no call for the
// address it connects to: what this unit knows of their private layout and of their address
// rules is kept here, in one place, to be checked against each new library version.
#include <libimobiledevice/mobilebackup2.h>

namespace muxsocket {

// The socket of client's connection through usbmuxd, or -1 when none is found (always with a
// library version whose private layout is not known here).
int clientSocket(mobilebackup2_client_t client);

// Whether fd is a connection through the usbmuxd this process talks to: a stream socket whose
// peer is that usbmuxd's UNIX socket or TCP address, as libusbmuxd picks it
// (USBMUXD_SOCKET_ADDRESS, else /var/run/usbmuxd). Only such a socket is ever broken.
bool isMuxConnection(int fd);

// Makes the connection on fd fail at its next use from any thread, without closing the
// descriptor its owner still holds: the socket is shut (a receive or send waiting on it
// returns), and a socket whose peer is already closed takes its place, so that the next send
// fails at once instead of waiting for room that a phone which stopped reading never makes,
// and the next receive sees the end.
void breakConnection(int fd);

}  // namespace muxsocket
