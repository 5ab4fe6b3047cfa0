#pragma once
// The decomposed Unicode form that the Mac file system gives file names, by one fixed table of
// 950 precomposed characters. A name built twice gives the same UTF-16 units both times.
#include <QString>

// One entry of the decomposition table.
struct S4 {
    qint32 count;         // units of the decomposed form, 1 to 4
    quint16 precomposed;  // the entry's own key
    quint16 units[4];     // the decomposed form; units after count are 0
};

// The decomposed form of name; stops at the first U+0000. Safe on any thread.
QString utf8mac_to(const QString& name);

// Makes sure the decomposition table is built.
void utf8mac_tpl();

// The recomposed form of name (inverse of utf8mac_to); stops at the first U+0000.
QString utf8mac_from(const QString& name);
