/*
 * Writes documents into WhatsApp's FTS3 search index. openCheck opens the existing file once and
 * registers SQLite's simple tokenizer on the connection under the name wa_tokenizer. insertDoc
 * calls openCheck itself, so it needs no separate open. It cuts the text with icuTokens, glues
 * each one-character token to the token after it, and inserts the row into docs. It then inserts
 * the metadata row under the docid that docs just handed out.
 */
#include "db/IOSWaFtsDb.h"

#include <QFile>
#include <QtGlobal>

#include <sqlite3.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace {

// Deleter that finalizes the statement on every early return of simpleTokenizerModule.
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

struct BreakIteratorClose {
    void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The module of SQLite's simple tokenizer, as the one-argument fts3_tokenizer() hands
// it out; null when it cannot be had.
const sqlite3_tokenizer_module* simpleTokenizerModule(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts3_tokenizer('simple')", -1, &raw, nullptr) != SQLITE_OK)
        return nullptr;
    std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return nullptr;
    const sqlite3_tokenizer_module* module = nullptr;
    // The blob holds the raw bytes of the module pointer; a blob of any other size is refused, so
    // memcpy never reads past it.
    if (sqlite3_column_bytes(stmt.get(), 0) != int(sizeof(module))) return nullptr;
    memcpy(&module, sqlite3_column_blob(stmt.get(), 0), sizeof(module));
    return module;
}

// A UTF-16 segment back to a QString through UTF-8.
QString segmentText(const UChar* start, int32_t len) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf8Len = 0;
    // This sizing call writes nothing; ICU reports U_BUFFER_OVERFLOW_ERROR here as the expected
    // outcome, not as a failure.
    u_strToUTF8(nullptr, 0, &utf8Len, start, len, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return QString();
    // One extra byte for the terminator: a single ideograph (one UChar) gives utf8Len 3 and a
    // buffer of 4.
    std::vector<char> utf8(size_t(utf8Len) + 1, 0);
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), utf8Len + 1, nullptr, start, len, &status);
    if (U_FAILURE(status)) return QString();
    return QString::fromUtf8(utf8.data(), utf8Len);
}

}  // namespace

int registerTokenizer(sqlite3* db, const char* zName, const sqlite3_tokenizer_module* p) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, "SELECT fts3_tokenizer(?, ?)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_text(stmt, 1, zName, -1, SQLITE_STATIC);
    // Binds the pointer value itself (sizeof(p) bytes), the same layout simpleTokenizerModule
    // reads back.
    sqlite3_bind_blob(stmt, 2, &p, int(sizeof(p)), SQLITE_STATIC);
    // The step result is not checked here; sqlite3_finalize reports a failed step in its return
    // code.
    sqlite3_step(stmt);
    return sqlite3_finalize(stmt);
}

QStringList icuTokens(const QString& text) {
    QStringList tokens;
    const QByteArray utf8 = text.toUtf8();
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, utf8.constData(), utf8.size(), &status);
    // Empty text gives len 0 and so no tokens.
    if (len < 1) return tokens;
    std::vector<UChar> buf(size_t(len) + 1, 0);
    status = U_ZERO_ERROR;
    u_strFromUTF8(buf.data(), len + 1, nullptr, utf8.constData(), utf8.size(), &status);
    if (U_FAILURE(status)) return tokens;

    status = U_ZERO_ERROR;
    // Length -1 relies on the zero element added past the converted text.
    std::unique_ptr<UBreakIterator, BreakIteratorClose> it(ubrk_open(UBRK_WORD, "", buf.data(), -1, &status));
    if (U_FAILURE(status) || !it) return tokens;
    int32_t start = ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
        const int32_t segLen = end - start;
        // Only single-unit white space is dropped; a longer run of spaces comes out as one segment
        // and is kept as a token.
        if (segLen == 1 && u_isspace(buf[size_t(start)])) continue;
        tokens.append(segmentText(buf.data() + start, segLen));
    }
    return tokens;
}

IOSWaFtsDb::IOSWaFtsDb(QString path) : m_path(path) {}

IOSWaFtsDb::~IOSWaFtsDb() = default;

bool IOSWaFtsDb::openCheck() {
    // Already open: the tokenizer was registered by the first successful open and is not
    // registered again.
    if (handle()) return true;
    if (!QFile::exists(m_path)) return false;
    try {
        openThrow(m_path, ReadWrite);
        // A failed lookup or registration is ignored; the open still counts as a success.
        if (const sqlite3_tokenizer_module* simple = simpleTokenizerModule(handle()))
            registerTokenizer(handle(), "wa_tokenizer", simple);
        return true;
    } catch (const std::exception& e) {
        qDebug("error: IOSFtsDb::openCheck, %s", e.what());
        return false;
    }
}

long long IOSWaFtsDb::insertDoc(const QString& chatJid, const QString& text, double date) {
    if (!openCheck()) return 0;
    try {
        Sqlite3Sql doc("insert into docs(messageID,chatSession,contents) values(?,?,?)");
        doc.addNullParam();
        // A null JID is stored as an empty string, not as NULL.
        doc.addTextParam(chatJid.isNull() ? QString("") : chatJid);
        // A one-character token also goes in glued to the token after it, so that single
        // ideographs and punctuation are found together with their neighbour.
        const QStringList tokens = icuTokens(text);
        QStringList words;
        for (int i = 0; i < tokens.size(); ++i) {
            // Tokens ["我","爱","你们"] give "我爱 爱你们 你们"; a one-character token at the end stays
            // alone.
            if (tokens[i].size() == 1 && i + 1 < tokens.size())
                words.append(tokens[i] + tokens[i + 1]);
            else
                words.append(tokens[i]);
        }
        doc.addTextParam(words.join(QLatin1Char(' ')));
        executeThrow(doc);
        // Read before the metadata insert, which would change the last insert id.
        const long long docId = lastInsertId();

        Sqlite3Sql meta("insert into metadata(docID,date,score) values(?,?,1)");
        meta.addInt64Param(docId);
        meta.addDoubleParam(date);
        executeThrow(meta);
        return docId;
    } catch (const std::exception& e) {
        qDebug("error: IOSFtsDb::insertDoc, %s", e.what());
        return 0;
    }
}
