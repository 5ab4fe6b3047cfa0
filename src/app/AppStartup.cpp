/*
 * Runs the program around its event loop and composes the storage warning. g_runProgram sets
 * things up in a fixed order: SIGPIPE ignored, catalogue installed, display-awake assertion taken,
 * log handler, then libcurl. It then shows the main window inside its own scope, so the window is
 * destroyed before the assertion is released and the translator removed and freed.
 */
#include "app/AppStartup.h"

#include <QApplication>
#include <QFileInfo>
#include <QTranslator>

#include <memory>

#include "app/MainWindow.h"
#include "app/PowerAssertion.h"
#include "common/AppConstants.h"
#include "common/BrokenPipe.h"
#include "common/CURLHelper.h"
#include "common/DataFolder.h"
#include "common/ServerBase.h"
#include "common/logsaver.h"
#include "common/tipsutil.h"

// The warning is translated in two pieces around a link to the tutorial page on the server, and
// the link text is translated as well.
QString g_storageWarningText() {
    return QObject::tr("Please allow Tamberlinox to access storage on Mac. ") +
           QStringLiteral("<a href=\"%1\">")
               .arg(g_serverUrl(QStringLiteral("/tutorial/access-iphone-backups-on-mac-os-mojave.html"))
                        .toString()) +
           QObject::tr("How to?") + QStringLiteral("</a>");
}

int g_runProgram(QApplication& app) {
    // Before the window starts the device threads; main has done it already, this keeps it so
    // for every run of the program.
    g_ignoreBrokenPipe();
    auto translator = std::make_unique<QTranslator>();
    translator->load(QStringLiteral(":/en.qm"), QString(), QString(), QString());
    QCoreApplication::installTranslator(translator.get());

    const unsigned int assertion = g_takeDisplayAwakeAssertion();
    logsaver_install_msghandler(g_logDirPath(), 10);
    CURLHelper::initLibCurl();
    qDebug("main: %s %s started", appconst::kAppTitle, appconst::kAppVersion);

    // The inner block makes the window's destructor run as soon as the event loop returns, before
    // the teardown below it.
    int rc = 0;
    {
        MainWindow window(nullptr);
        window.show();
        if (!QFileInfo(g_defaultSaveDirPath()).isWritable()) Tips::warning(g_storageWarningText());
        rc = app.exec();
        qDebug("main: event loop ended with %d", rc);
    }
    g_releaseDisplayAwakeAssertion(assertion);
    QCoreApplication::removeTranslator(translator.get());
    translator.reset();
    return rc;
}
