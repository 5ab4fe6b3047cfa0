#pragma once
// Small file utilities used throughout the program. None throws and none reports
// a failure.
#include <QByteArray>
#include <QString>
#include <QStringList>

// Removes the folder tree at path: every entry (hidden ones too), then the folder.
// Symbolic links are removed themselves and never followed; nothing happens when
// path is not a folder (a link to a folder included). An entry that cannot be
// removed stays, and so do the folders above it.
void g_delDirCascade(QString path);

// Up to limit entries (hidden ones too) that are left below the folder path, as paths
// relative to it, links not followed; empty when path is no folder.
QStringList g_remainingEntries(const QString& path, int limit);

// path when nothing exists there; otherwise the first free "stem(N).ext" in the
// same folder (stem: the name before its first dot, ext: after its last dot).
QString g_getValidFilePath(QString path);

// The N-th name g_getValidFilePath tries for the file name name: "stem(N).ext".
QString g_numberedFileName(const QString& name, int n);

// Shows a file or folder with its default application.
void g_openFileOrFolder(QString path);

// Opens a web address in the default browser.
void g_openLink(QString url);

// name without \ / : * ? " < > | and line feed, carriage return and tab, trimmed.
QString g_formatFileName(QString name);

// MD5 of text's UTF-8 bytes as 32 lower-case hexadecimal digits.
QString g_md5(QString text);

// MD5 of data as 32 lower-case hexadecimal digits, with dashed in groups of
// 8-4-4-4-12.
QString g_md5(const QByteArray& data, bool dashed);

// Escapes &, < and > and turns line feeds into "<br/>"; quotes stay.
QString htmlEncode(QString text);

// Copies what the open descriptor in holds, from where it stands, onto out with plain reads and
// writes (no flush to disk). False with *errorCode set (an errno value) when a read or write
// fails.
bool g_copyFdData(int in, int out, int* errorCode);
