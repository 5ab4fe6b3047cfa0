#pragma once
// Writer of WhatsApp's full-text search index (ChatSearch.sqlite): one document per
// copied text message, in the FTS3 table `docs` with its row in `metadata`.
#include <QString>
#include <QStringList>

#include "sqlite/Sqlite3DB.h"

struct sqlite3;
struct sqlite3_tokenizer_module;

class IOSWaFtsDb : public Sqlite3DB {
public:
    // Opens nothing; the index file is WhatsApp's and is never created here.
    explicit IOSWaFtsDb(QString path);
    // Closes an open connection without committing.
    ~IOSWaFtsDb() override;

    // True when the connection is open on return: opens an existing index once and
    // makes its tokenizer known on the connection. Never throws.
    bool openCheck();

    // Adds the document of one text message; answers its docid, or 0 when nothing could
    // be written. Runs in the caller's transaction. Never throws.
    long long insertDoc(const QString& chatJid, const QString& text, double date);

private:
    QString m_path;
};

// Registers the tokenizer module p under zName on the connection (two-argument
// fts3_tokenizer() with the module bound as a parameter); answers SQLite's result code.
int registerTokenizer(sqlite3* db, const char* zName, const sqlite3_tokenizer_module* p);

// The word tokens of a text as ICU's word-break iterator cuts it (root locale); single
// white-space characters are left out, every other segment is a token.
QStringList icuTokens(const QString& text);
