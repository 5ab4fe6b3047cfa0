#pragma once
// The start-up hook of the device layer. The program calls libimobiledevice directly,
// so there is nothing to load: the preparation always succeeds.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Prepares the device library; warns the user and answers 0 when that fails, otherwise
// the loader's value. GUI thread.
int mobiledevice_init();
// Prepares the device library and records the iTunes folder; above 0 when the library
// is ready, else 0 or below with the user-facing reason in error.
int mobiledevice_loader_ini(QString& error, QString uwpiTunesPath, QStringList list);
// The iTunes folder last given to mobiledevice_loader_ini(); empty before.
QString mobiledevice_loader_ini_uwpiTunesPath();
// name in the resources folder of the helper application of the system's MobileDevice
// framework (a macOS path; env is not used).
QString mobiledevice_exe32_path(QString name, QProcessEnvironment& env);
