#pragma once
// The local side of a device backup conversation: everything the phone asks of the
// computer's disk (files written and read, listings, moves, removals, copies, new
// folders) goes through a hook. The default hook works on the folder tree under the
// served root; a derived hook can keep only part of a backup.
//
// Every path the phone names is relative to the served root and is resolved by
// devicePathResolve(): nothing the phone says reaches outside that folder. The default
// operations also keep what lies below a path's first folder (the phone's own "<udid>")
// inside that folder: no link there leads them into another phone's folder beside it.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <any>
#include <functional>

#include "common/PlistCFType.h"

// Where a path named by the phone lies under the served folder.
struct DevicePath {
    QString path;         // absolute path under the root; empty when refused
    bool exists = false;  // something (a link included) is there
    bool isLink = false;  // what is there is a symbolic link (never followed)
    bool isDir = false;   // what is there is a folder (never through a link)

    bool ok() const { return !path.isEmpty(); }
};

// Resolves a path the phone named under root. Refused (empty path): an empty or absolute
// path, a NUL character, a "." or ".." component, or a path whose nearest existing parent
// folder (links resolved) lies outside root. The last component is not followed when it
// is a link unless followLink is true; then the link's target must lie inside root too.
DevicePath devicePathResolve(const QDir& root, const QString& relPath, bool followLink);

class Backup2ToolHook {
public:
    // One entry of a folder listing.
    struct DirItem {
        QString name;            // the last path component
        int type = 1;            // 2 for a folder, 1 for anything else
        qint64 size = 0;         // bytes
        QDateTime lastModified;  // local time
    };

    Backup2ToolHook() = default;
    virtual ~Backup2ToolHook();
    Backup2ToolHook(const Backup2ToolHook&) = delete;
    Backup2ToolHook& operator=(const Backup2ToolHook&) = delete;

    // Once at the start of every run, before the device is contacted.
    virtual void beginThrow(QDir root, QString udid);

    // What the hook reads from the phone before a run, after beginThrow(). The reader runs on
    // the conversation's connecting side, which a cancel may leave waiting on the phone: it
    // touches nothing of the hook, looks at stopped before each call that waits on the phone,
    // and answers what takePhoneRead() then takes in on the run's own thread. A run reads a
    // phone only after a cancelled conversation with it has ended, and takes in nothing after
    // a cancel. None by default.
    using PhoneReader = std::function<std::any(const std::function<bool()>& stopped)>;
    virtual PhoneReader phoneReader(const QString& udid) const;
    virtual void takePhoneRead(const std::any& read);
    // Once for every message of the device, before it is handled; false ends the run with
    // `code` and `err`.
    virtual bool onHandleMsgContinue(QDir root, QString udid, PlistCFType message, int& code, QString& err);
    virtual QList<DirItem> dirContents(QDir root, QString path);
    virtual void recvFileBegin(QDir root, QString udid, QString fname, QString dname);
    // 0 when the file may be written (`file` open, or left closed to drop the data),
    // otherwise the file error code with its text in err.
    virtual int recvFileOpenWrite(QDir root, QString fname, QFile& file, QString& err);
    virtual void recvFileEnd(QDir root, QString fname, unsigned long long size);
    virtual int moveFile(QDir root, QString from, QString to, QString& err);
    virtual int removeFile(QDir root, QString path, QString& err);
    virtual int copyFile(QDir root, QString from, QString to, QString& err);
    virtual int mkdir(QDir root, QString path, QString& err);

    // Asked between the entries of a folder copy: true ends the copy. The protocol host
    // sets it to its cancel flag for as long as it lives.
    void setCancelCheck(std::function<bool()> check) { m_cancelCheck = std::move(check); }

protected:
    std::function<bool()> m_cancelCheck;
};

// Deletes the folder at path with what it holds (hidden entries are not listed and stay,
// and so does a folder that still holds one). Links are removed themselves, never
// followed; a path that is no folder, or a link, is left alone.
void rmdir_recursive(QString path);

// Copies a file or a folder tree; 0, or a file error code with its text in err. Links in
// the source are not copied, a link at the destination is replaced, never followed. A
// destination that is the source or lies inside it, judged by the folders' identity (device
// and inode) rather than by names, is refused (14); cancelled, when given,
// is asked between the entries of a folder and true ends the copy (14).
int copy_recursive(QString source, QString destination, QString& err,
                   const std::function<bool()>& cancelled = nullptr);
