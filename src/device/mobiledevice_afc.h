#pragma once
// File access to the media area of an attached iPhone over its AFC service: file
// information, folder listings, folders, renames, and whole or open files. Nothing here
// throws: operations answer bool, a byte count, an empty list or an invalid record.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <libimobiledevice/afc.h>

#include <cstdint>
#include <functional>

#include "device/mobiledevice.h"

class QIODevice;

// What the device tells of one path.
struct _AfcFileInfo {
    _AfcFileInfo() = default;
    explicit _AfcFileInfo(const QString& filePath) : path(filePath) {}

    QString path;     // as asked for
    qint64 size = 0;  // "st_size"
    QDateTime mtime;  // "st_mtime" (nanoseconds since 1970 on the device)
    QString type;     // "st_ifmt": "S_IFREG", "S_IFDIR", "S_IFLNK", ...; empty when unknown

    bool isValid() const { return !type.isEmpty(); }
    bool isFile() const { return type.compare(QLatin1String("S_IFREG"), Qt::CaseInsensitive) == 0; }
    bool isDir() const { return type.compare(QLatin1String("S_IFDIR"), Qt::CaseInsensitive) == 0; }
    bool isLink() const { return type.compare(QLatin1String("S_IFLNK"), Qt::CaseInsensitive) == 0; }
};

// One open file on a started client; the client is borrowed and must outlive the file.
class AfcFile {
public:
    AfcFile() = default;
    ~AfcFile();
    AfcFile(const AfcFile&) = delete;
    AfcFile& operator=(const AfcFile&) = delete;

    bool isOpen() const { return client && handle; }
    // Bytes read, 0 at the end of the file, -1 when not open or on an error.
    int read(char* buffer, int length);
    // Bytes the device took, or -1 when not open or on an error.
    int write(const char* buffer, int length);
    // The library's code; AFC_E_UNKNOWN_ERROR when not open, and for a status the phone
    // answered with that is none of the library's codes.
    int lock(afc_lock_op_t op);
    void close();

    afc_client_t client = nullptr;
    uint64_t handle = 0;
};

class mobiledevice_afc : public iDevice {
public:
    explicit mobiledevice_afc(const QString& deviceUdid);
    ~mobiledevice_afc();
    mobiledevice_afc(const mobiledevice_afc&) = delete;
    mobiledevice_afc& operator=(const mobiledevice_afc&) = delete;

    // Connects (device, lockdown session) and starts "com.apple.afc"; the only call that
    // makes the AFC client. Call it once, in the thread that then uses the client.
    bool startService();
    // The same with stopped looked at before each call that waits on the phone: true from it
    // ends the start there (false), with what was made so far kept for the destructor.
    bool startService(const std::function<bool()>& stopped);
    // Frees the AFC client; the device connection stays until the destructor.
    void closeService();
    bool isStarted() const { return afc != nullptr; }
    // Frees the client and its device connection and starts the service anew on a new one:
    // for a phone that closed the connection, to learn what it holds.
    bool restartService();

    // Paths are device paths, rooted at the media area. Without a started service every
    // call below answers false, empty or an invalid record and contacts nothing.
    _AfcFileInfo fileInfo(const QString& path);
    // The device's answer on one path as it came: AFC_E_SUCCESS with info filled (a record
    // with a type), AFC_E_OBJECT_NOT_FOUND only when the device said that nothing is there,
    // and any other code (AFC_E_UNKNOWN_ERROR for an answer that named no type, AFC_E_MUX_ERROR
    // without a started service or connection) when nothing is known of the path.
    int fileInfoStatus(const QString& path, _AfcFileInfo& info);
    QStringList ls(const QString& dir, bool skipDots);
    // The entries of an absolute folder path with their information; entries the device
    // gives no information on are left out. One request per entry.
    QList<_AfcFileInfo> ls_finfo(const QString& dir);
    bool mkdir(const QString& path);
    // Removes a file, or a folder with everything in it.
    bool del(const QString& path);
    bool rename(const QString& from, const QString& to);

    bool openFile(const QString& path, afc_file_mode_t mode, AfcFile& file);
    bool readFile(const QString& path, AfcFile& file) { return openFile(path, AFC_FOPEN_RDONLY, file); }
    bool readWriteFile(const QString& path, AfcFile& file) { return openFile(path, AFC_FOPEN_RW, file); }
    // Created, or emptied when it exists.
    bool writeFile(const QString& path, AfcFile& file) { return openFile(path, AFC_FOPEN_WRONLY, file); }

    // Appends the whole file to out; nothing when it cannot be opened. A read error ends
    // the copy with what was read so far.
    void readFileContent(const QString& path, QIODevice& out);
    QByteArray readFileContent(const QString& path);
    // Writes everything in into the file (created or emptied); a block the device refuses
    // is not retried and does not stop the rest.
    void writeFileContent(const QString& path, QIODevice& in);
    void writeFileContent(const QString& path, const QByteArray& data);

    // Freed before the lockdown client and the device of the base class.
    AfcHandle afc;
};
