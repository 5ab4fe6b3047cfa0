// Tamberlinox: reads, keeps and moves the WhatsApp chat history of an iPhone.
#include <QApplication>

#include "app/AppStartup.h"
#include "common/BrokenPipe.h"

int main(int argc, char** argv) {
    // A phone that closes its end is an error of the call that met it, not the end of the program.
    g_ignoreBrokenPipe();
    Q_INIT_RESOURCE(tipsutil_res);
    Q_INIT_RESOURCE(res);
    Q_INIT_RESOURCE(res2);
    Q_INIT_RESOURCE(view);
    Q_INIT_RESOURCE(i18n);
    QApplication app(argc, argv);
    return g_runProgram(app);
}
