#pragma once
// An iTunes backup folder written by the fixture generator (tests/fixtures/make_backup.py),
// with the description of what it wrote.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <memory>

#include "itunes/BackupManifest.h"
#include "testutil.h"

// The records of a plan (the "files" make_backup.py reads): each names its domain and path and
// may set the generator's other fields ("kind", "content", "pclass", "stored", "file_id"...).
namespace backupplan {

inline QJsonObject rec(const QJsonValue& domain, const QJsonValue& path,
                       const QJsonObject& fields = QJsonObject()) {
    QJsonObject f = fields;
    f.insert("domain", domain);
    f.insert("path", path);
    return f;
}

// A file holding content.
inline QJsonObject file(const QString& domain, const QString& path, const QString& content) {
    return rec(domain, path, {{"content", content}});
}

inline QJsonObject dir(const QJsonValue& domain, const QJsonValue& path) {
    return rec(domain, path, {{"kind", "dir"}});
}

}  // namespace backupplan

struct GeneratedBackup {
    QString folder;    // the backup folder written
    QJsonObject desc;  // what the generator says it wrote

    // Writes a backup into folder from a plan (the JSON object make_backup.py reads) and
    // reads its description; false, with what went wrong in *error, on failure.
    bool generate(const QString& dir, const QJsonObject& plan, QString* error = nullptr) {
        const QString json = dir + ".json";
        const QString planText = QString::fromUtf8(QJsonDocument(plan).toJson(QJsonDocument::Compact));
        if (!testutil::runFixture("make_backup.py",
                                  QStringList{"--out", dir, "--plan-json", planText, "--describe", json},
                                  error))
            return false;
        QFile f(json);
        if (f.open(QIODevice::ReadOnly)) desc = QJsonDocument::fromJson(f.readAll()).object();
        if (desc.isEmpty()) {
            if (error) *error = QStringLiteral("make_backup.py wrote no description");
            return false;
        }
        folder = dir;
        return true;
    }

    QJsonArray records() const { return desc.value("records").toArray(); }

    // The backup read as the program opens it: its values, unlocked with password when it is
    // encrypted, and its file list parsed. A refused password ends the test run.
    std::unique_ptr<BackupManifest> open(const QString& password = QStringLiteral("pw")) const {
        auto m = unlocked(password);
        m->parseInfo();
        return m;
    }
    // The same as the window opens a backup to export into it: only what the export reads of
    // its file list (BackupManifest::parseExportInfo).
    std::unique_ptr<BackupManifest> openForExport(const QString& password = QStringLiteral("pw")) const {
        auto m = unlocked(password);
        m->parseExportInfo();
        return m;
    }
    // The backup's values read, and unlocked with password when it is encrypted.
    std::unique_ptr<BackupManifest> unlocked(const QString& password) const {
        auto m = std::make_unique<BackupManifest>(folder);
        m->readManifestInfo();
        if (m->info.IsEncrypted && !m->setPasscodeNoUIThrow(password)) qFatal("password not accepted");
        return m;
    }

    // The described record with this domain and path; empty when there is none.
    QJsonObject record(const QString& domain, const QString& path) const {
        for (const QJsonValue& v : records()) {
            const QJsonObject r = v.toObject();
            if (r.value("domain").toString() == domain && r.value("path").toString() == path) return r;
        }
        return QJsonObject();
    }
};
