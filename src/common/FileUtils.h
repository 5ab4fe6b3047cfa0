#pragma once
// Small file utilities used throughout the program. None throws.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QIODevice;

// Owns one file descriptor: it is closed when its owner goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes now; false when closing reports an error (data that could not be written).
    bool close();

private:
    int m_fd;
};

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

// Writes all n bytes of data to out, going on after a short write (what a disk that fills up
// part-way through a buffer gives). Answers "" when every byte was written, otherwise why not:
// "The disk is full." for a full disk or an exhausted quota, else the device's text.
QString g_writeAll(QIODevice* out, const char* data, qint64 n);
// Why the last write or flush of out failed, with errnoValue the errno right after it; a full
// disk is named as such, whatever text the device kept.
QString g_writeFailure(const QIODevice* out, int errnoValue);

// Renames name in the folder dir to prefix + six random characters that nothing uses yet, and
// puts the rename on the disk; the new name, or "" when that fails.
QByteArray g_renameAside(int dir, const QByteArray& name, const char* prefix);

// What one try of g_tryRandomNames met: the name was taken, it is in use (the next is tried), or
// the try failed (no further one is made).
enum class NameTry { Taken, InUse, Failed };
// Hands tryName names of six random characters from [A-Za-z0-9] until one is taken, at most 100;
// answers the one taken, or "" when none was.
QByteArray g_tryRandomNames(const std::function<NameTry(const QByteArray& six)>& tryName);

// A new file name in the folder dir (the folder at dirPath; with AT_FDCWD name is the whole
// path), opened with access (O_WRONLY or O_RDWR) and made with mode, never through a link:
// whatever stands there (a file of an earlier run, a link, a folder with what it holds, links in
// it not followed) is removed once and the file made again. The descriptor, or -1 with errno.
int g_createAnew(int dir, const QString& dirPath, const QString& name, int access, unsigned mode);

// Copies what the open descriptor in holds, from where it stands, onto out with plain reads and
// writes (no flush to disk). False with *errorCode set (an errno value) when a read or write
// fails.
bool g_copyFdData(int in, int out, int* errorCode);
