#pragma once
// Finds the emoji of a text and replaces each by a text that a callback makes from its code
// point. Recognised: the sequences of code points that the colour emoji font joins into one
// picture (flags, keycaps, skin tones, joined families and professions, tag flags; the
// longest first), single units of the private-use range of older phones (U+E000 to U+E537)
// and of a list of symbols, and surrogate pairs whose high unit is U+D83C or U+D83D.
#include <QRegExp>
#include <QString>

// Called once per emoji, in text order: first all sequences, then all single units, then all
// pairs. code is the code point in upper-case hexadecimal without leading zeros ("E001",
// "1F600"); for a sequence, its code points so written and joined by "-" ("1F44D-1F3FD",
// "31-20E3"), without the variation selectors U+FE0F inside it, which the match covers.
typedef QString (*emoji_callback)(void* ctx, QString code);

QString emoji_replace(const QString& text, emoji_callback cb, void* ctx);

// Replaces every match of rx by cb(ctx, rx).
QString rx_replace(const QString& text, QRegExp rx, QString (*cb)(void*, QRegExp&), void* ctx);
