#pragma once
// "dname.sqlite" of a partial device backup: one record for every file the phone
// uploaded, stored on disk or dropped, with the phone's own name for it, the bytes
// received and whether it was kept. Folder entries are derived from the prefix column.
#include <QDateTime>
#include <QList>
#include <QString>

#include "device/Backup2ToolHook.h"
#include "sqlite/Sqlite3DB.h"

class FakeDNameDb : public Sqlite3DB {
public:
    FakeDNameDb() = default;
    // Commits what is pending and closes.
    ~FakeDNameDb() override;

    // Opens (or creates with its table) the file and begins the transaction that every
    // later write runs in; false with the database's text in *err on failure.
    bool open(const QString& path, QString* err);
    // Adds or replaces the record of f, with size 0. Every 10000th insert commits.
    void insert(const QString& f, const QString& d, bool incl, const QDateTime& lastm);
    void update(const QString& f, const QDateTime& lastm, qint64 size);
    void remove(const QString& f);
    // The phone's name of f; empty when there is none.
    QString getDName(const QString& f);
    // The listing of prefix p: for the empty prefix first one folder per prefix, then
    // the files of that prefix.
    QList<Backup2ToolHook::DirItem> items(const QString& p);

    // The prefix of a file name: its first two characters when it has 32 or more.
    static QString prefixOf(const QString& f);

private:
    qint64 insertCount = 0;
};
