#pragma once
// Base address of the vendor's web server (version check, notice, error report,
// remote restore option, emoji pictures, help pages). Fixed at build time.
#include <QString>
#include <QUrl>

// The base address without a trailing slash, e.g. "https://www.tamberlinox.example".
QString g_serverBase();

// The address of path (which starts with "/") on the vendor's server.
QUrl g_serverUrl(const QString& path);

// For tests only: points the base address at a server the test runs itself.
// An empty text restores the built-in address.
void g_setServerBaseForTesting(const QString& base);
