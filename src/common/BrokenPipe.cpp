/*
 * Sets SIGPIPE to ignored through sigaction; where SIGPIPE is not defined, nothing happens.
 */
#include "common/BrokenPipe.h"

#include <csignal>

void g_ignoreBrokenPipe() {
#ifdef SIGPIPE
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
#endif
}
