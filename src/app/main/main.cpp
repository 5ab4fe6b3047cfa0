// Tamberlinox: reads, keeps and moves the WhatsApp chat history of an iPhone.
#include <QApplication>

#include "app/AppStartup.h"
#include "common/BrokenPipe.h"
#include "device/LateDeviceRuns.h"

namespace {

// How long the end waits for a cancelled conversation that still waits on its phone.
const int kLateRunWaitMs = 2000;

}  // namespace

int main(int argc, char** argv) {
    // A phone that closes its end is an error of the call that met it, not the end of the program.
    g_ignoreBrokenPipe();
    Q_INIT_RESOURCE(tipsutil_res);
    Q_INIT_RESOURCE(res);
    Q_INIT_RESOURCE(res2);
    Q_INIT_RESOURCE(view);
    Q_INIT_RESOURCE(i18n);
    int rc = 0;
    {
        QApplication app(argc, argv);
        rc = g_runProgram(app);
    }
    // Everything of the program's own is saved by now; a conversation still inside the library
    // keeps the libraries' exit-time clean-up from running under it.
    latedeviceruns::finishProcess(rc, kLateRunWaitMs);
    return rc;
}
