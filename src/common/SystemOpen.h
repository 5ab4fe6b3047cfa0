#pragma once
// Hands a file, folder or web address to the desktop's opener ("open" on macOS,
// "xdg-open" elsewhere), which shows it with the default application.
#include <QString>

// target is a local path (given to the opener as a file: URL) or, when isUrl is
// set, a web address passed on as it is. The opener is started with an argument
// list, never through a shell; its outcome is not examined.
void g_systemOpen(const QString& target, bool isUrl);
