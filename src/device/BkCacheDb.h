#pragma once
// Remembers, per device file copied into a local cache, the modification time (seconds)
// the file had when it was copied, so that an unchanged file is not copied again.
// The file and its table are made on the first lookup; everything recorded through one
// object is committed once, when it is destroyed.
#include <QDir>
#include <QString>

#include "sqlite/Sqlite3DB.h"

class BkCacheDb {
public:
    explicit BkCacheDb(const QString& path);
    ~BkCacheDb();
    BkCacheDb(const BkCacheDb&) = delete;
    BkCacheDb& operator=(const BkCacheDb&) = delete;

    // "cache" in the data folder.
    static QDir cacheDir();

    // Creates the file and its table from ":res/cache_db.sql"; throws on failure.
    void create();
    // Opens the file (creating it when missing) and begins the transaction that lasts
    // for the object's life; later calls do nothing.
    void openCheck();

    // The recorded time of fileName, found without regard to the case of ASCII letters;
    // 0 when none is recorded.
    int fileDateSecs(const QString& fileName);
    void setFileDate(const QString& fileName, int secs);
    // Forgets fileName (exact match).
    void remove(const QString& fileName);

    const QString& path() const { return m_path; }

private:
    QString m_path;
    Sqlite3DB m_db;
};
