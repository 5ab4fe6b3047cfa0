/*
 * Converts the text to UTF-8 and throws it as std::runtime_error.
 */
#include "common/ThrowText.h"

#include <stdexcept>

void g_throwText(const QString& text) {
    throw std::runtime_error(text.toUtf8().toStdString());
}
