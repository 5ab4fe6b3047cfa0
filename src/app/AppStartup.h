#pragma once
// The program's start and end around its event loop.
#include <QString>

class QApplication;

// Ignores SIGPIPE (a phone that closes its connection is an error of the call that met
// it), installs the catalogue, keeps the display awake, installs the daily log, prepares
// libcurl, shows the main window (warning once when the storage folder is not
// writable), runs the event loop and tears all of it down again in reverse order.
// Answers the event loop's exit code.
int g_runProgram(QApplication& app);

// The warning shown when the base folder of the data folder is not writable.
QString g_storageWarningText();
