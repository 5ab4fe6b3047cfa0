#pragma once
// The hook of a partial device backup: the phone still uploads every file of its backup,
// but only the backup's own description files and the files in the containers of the
// wanted apps land on disk. Every received file gets a record in "dname.sqlite" of the
// backup folder, from which the phone's folder listings are answered.
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>

#include "device/Backup2ToolHook.h"
#include "device/FakeDNameDb.h"

class FakeBackup2ToolHook : public Backup2ToolHook {
public:
    FakeBackup2ToolHook();
    ~FakeBackup2ToolHook() override;

    // The user apps and their container UUIDs.
    struct AppContainers {
        QHash<QString, QSet<QString>> byBundle;
        QSet<QString> all;
    };
    // Asks the phone's installation proxy for them, with stopped (when given) looked at before
    // each call that waits on the phone; nothing when the phone does not answer or was stopped.
    static AppContainers readAppContainers(const QString& udid, const std::function<bool()>& stopped);
    // Whether the file fname (relative to root), with the phone's name dname (looked up in
    // the records when empty), is stored.
    bool isFileIncluded(QDir root, QString fname, QString dname);

    void beginThrow(QDir root, QString udid) override;
    // The apps' containers (readAppContainers), taken into appContainers and allAppUuids.
    PhoneReader phoneReader(const QString& udid) const override;
    void takePhoneRead(const std::any& read) override;
    QList<DirItem> dirContents(QDir root, QString path) override;
    void recvFileBegin(QDir root, QString udid, QString fname, QString dname) override;
    int recvFileOpenWrite(QDir root, QString fname, QFile& file, QString& err) override;
    void recvFileEnd(QDir root, QString fname, unsigned long long size) override;
    int moveFile(QDir root, QString from, QString to, QString& err) override;
    int removeFile(QDir root, QString path, QString& err) override;
    int copyFile(QDir root, QString from, QString to, QString& err) override;
    int mkdir(QDir root, QString path, QString& err) override;

    // The first container UUID in a text, upper-cased; empty when there is none.
    static QString uuidOf(const QString& text);

    bool includeNonAppData = false;
    QSet<QString> wantedBundles;
    FakeDNameDb dnameDb;
    QSet<QString> keepNames;
    QHash<QString, QSet<QString>> appContainers;
    QSet<QString> allAppUuids;

private:
    void openRecordsThrow(const QDir& root, const QString& udid);
    QString m_udid;  // the backup folder's name, from the run's start
    // The decision for the file whose record recvFileBegin wrote last.
    QString m_lastName;
    bool m_lastIncluded = false;
};
