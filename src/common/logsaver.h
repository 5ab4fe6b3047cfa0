#pragma once
// Daily log files: every Qt debug, info, warning, critical and fatal message of the
// process is appended to "log-yyyyMMdd.txt" in one folder.
#include <QDateTime>
#include <QString>

// Remembers dir as the log folder, removes all but the last keepCount plain files of
// it (in name order) and installs the message handler. Call once, before a second
// thread exists.
void logsaver_install_msghandler(QString dir, int keepCount);

// Test seam: the clock the handler reads the date and time from (null: the system's
// local time). Set before messages are logged.
void logsaver_set_clock(QDateTime (*now)());
