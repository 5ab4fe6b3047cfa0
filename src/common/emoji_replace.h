#pragma once
// Finds the emoji of a text and replaces each by a text that a callback makes from its code
// point. Recognised: single units of the private-use range of older phones (U+E000 to U+E537)
// and of a list of symbols, and surrogate pairs whose high unit is U+D83C or U+D83D.
#include <QRegExp>
#include <QString>

// Called once per emoji, in text order (first all single units, then all pairs); code is the
// code point in upper-case hexadecimal without leading zeros ("E001", "1F600").
typedef QString (*emoji_callback)(void* ctx, QString code);

QString emoji_replace(const QString& text, emoji_callback cb, void* ctx);

// Replaces every match of rx by cb(ctx, rx).
QString rx_replace(const QString& text, QRegExp rx, QString (*cb)(void*, QRegExp&), void* ctx);
