/*
 * Gives the vendor server's base address, the build-time one unless a test has set another, and
 * joins paths to it.
 */
#include "common/ServerBase.h"

#ifndef TLX_SERVER_BASE
#error "TLX_SERVER_BASE must be defined by the build"
#endif

static QString& testBase() {
    static QString base;
    return base;
}

QString g_serverBase() {
    QString base = testBase().isEmpty() ? QStringLiteral(TLX_SERVER_BASE) : testBase();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base;
}

QUrl g_serverUrl(const QString& path) {
    return QUrl(g_serverBase() + path);
}

void g_setServerBaseForTesting(const QString& base) {
    testBase() = base;
}
