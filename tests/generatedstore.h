#pragma once
// A store written by the fixture generator (tests/fixtures/make_store.py), with the
// description of what it wrote.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "testutil.h"

struct GeneratedStore {
    QString root;      // the folder written
    QJsonObject desc;  // what the generator says it wrote

    // Writes a store into folder with the generator's arguments and reads its description;
    // false, with what went wrong in *error, on failure.
    bool generate(const QString& folder, const QStringList& args, QString* error = nullptr) {
        const QString json = folder + ".json";
        if (!testutil::runFixture("make_store.py", QStringList{"--out", folder, "--describe", json} + args,
                                  error))
            return false;
        QFile f(json);
        if (f.open(QIODevice::ReadOnly)) desc = QJsonDocument::fromJson(f.readAll()).object();
        if (desc.isEmpty()) {
            if (error) *error = QStringLiteral("make_store.py wrote no description");
            return false;
        }
        root = folder;
        return true;
    }

    // Absolute path of a described file or folder ("db", "contacts", "contacts_v2",
    // "media_root", "profile_dir"); "" when the store has none.
    QString path(const QString& key) const {
        const QString rel = desc.value("paths").toObject().value(key).toString();
        return rel.isEmpty() ? QString() : QDir(root).absoluteFilePath(rel);
    }

    // The description of message pk; empty when there is none.
    QJsonObject message(qint64 pk) const {
        return desc.value("messages").toObject().value(QString::number(pk)).toObject();
    }
};
