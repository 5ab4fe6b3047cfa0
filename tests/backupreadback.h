#pragma once
// A backup folder as the generator's reader (tests/fixtures/backup_crypto.py) sees it: each
// record with its stored file decrypted by the key the record carries, independent of the
// program's own reader. Used by the tests of writes into a backup and of their recovery.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <unistd.h>

#include "testutil.h"

namespace backupreadback {

// A backup folder read by the generator's reader (tests/fixtures/backup_crypto.py) with the
// description of the backup it was made as; each stored file's plain content goes into extract
// when given. False, with the reason, when the reader fails (a stored file or list that does
// not decrypt, or padding that is not PKCS#7).
inline bool readBackFolder(const QString& folder, const QString& descPath, QHash<QString, QJsonObject>* rows,
                           QString* err, const QString& extract = QString()) {
    const QString out = folder + "-readback.json";
    QStringList args{"readback", "--folder", folder, "--desc", descPath, "--describe", out};
    if (!extract.isEmpty()) {
        QDir().mkpath(extract);
        args << "--extract" << extract;
    }
    if (!testutil::runFixture("backup_crypto.py", args, err)) return false;
    rows->clear();
    for (const QJsonValue& v : QJsonDocument::fromJson(testutil::readFile(out)).array()) {
        const QJsonObject r = v.toObject();
        rows->insert(r.value("domain").toString() + "/" + r.value("relativePath").toString(), r);
    }
    QFile::remove(out);
    return true;
}

// Records of files whose stored file is missing or does not decrypt to the record's Size.
inline QStringList unevenRecords(const QHash<QString, QJsonObject>& rows) {
    QStringList out;
    for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
        const QJsonObject r = it.value();
        if (r.value("flags").toInt() != 1 && (r.value("mode").toInt() & 0xF000) != 0x8000) continue;
        if (!r.contains("plain_size") || r.value("plain_size").toInt() != r.value("size").toInt())
            out << it.key();
    }
    out.sort();
    return out;
}

// The folder's entries as links to the same files (the inode numbers stay): what a process
// stopped at this moment leaves on the disk.
inline bool linkTree(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) return false;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            if (!QDir().mkpath(target)) return false;
        } else if (::link(QFile::encodeName(it.filePath()).constData(),
                          QFile::encodeName(target).constData()) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace backupreadback
