#pragma once
// The one way the device and backup layers fail: a std::runtime_error whose what() is the
// text for the user in UTF-8. Callers catch std::runtime_error (or std::exception) and
// show QString::fromUtf8(e.what()).
#include <QString>

[[noreturn]] void g_throwText(const QString& text);
