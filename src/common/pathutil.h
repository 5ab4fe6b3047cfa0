#pragma once
// File-name encodings for names taken from chat data, and a few file operations.
//
// encodeFileName: percent-encoding (upper-case hex) of everything but harmless ASCII; names
// media files of local databases and the cache tree of an iTunes backup.
// encodeFileNameWin: percent-encoding (lower-case hex) of the characters Windows forbids and
// of reserved device names; names saved documents, contact cards and export files.
#include <QDir>
#include <QFileInfo>
#include <QRegExp>
#include <QString>

namespace pathutil {

QString encodeFileName(const QString& name);
QString decodeFileName(const QString& name);

QString encodeFileNameWin(const QString& name);
QString decodeFileNameWin(const QString& name);
QString encodeFileNameWinHandler(const QRegExp& rx);
QString decodeFileNameWinHandler(const QRegExp& rx);

// Replaces every match of rx in text by handler(rx). After an empty match the search moves on
// by one character, so that any pattern ends.
template <typename Handler>
QString rx_replace(const QString& text, QRegExp rx, Handler handler) {
    QString result;
    int pos = 0;
    while (pos <= text.size()) {
        const int idx = rx.indexIn(text, pos);
        if (idx < 0) break;
        result += text.midRef(pos, idx - pos);
        result += handler(rx);
        const int len = rx.matchedLength();
        pos = idx + len;
        if (len == 0) {
            if (pos < text.size()) result += text.at(pos);
            ++pos;
        }
    }
    if (pos < text.size()) result += text.midRef(pos);
    return result;
}

// The folder of application data.
QDir sysDataDir();

// Shows a file, folder or web address with its default application; no shell is involved.
void open(const QString& path);

// Removes a folder tree; links are removed, never followed. Failures are silent.
void rmpath(const QString& path);

// Copies a file or folder into the folder destination; never overwrites. On the first failed
// file copy returns false and, when error is not null, stores the copy's error text.
bool cpr(const QString& source, const QDir& destination, QString* error);
bool cpr(const QFileInfo& source, const QDir& destination, QString* error);

}  // namespace pathutil
