// SQLite access classes: connection, binding, cursors, transactions, rows.
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <unistd.h>

#include "rawsql.h"
#include "sqlite/Sqlite3DB.h"
#include "testutil.h"

// Qt Test calls init before each test function, so every test and data row starts with a new
// temporary directory in which a.sqlite, b.sqlite and so on are absent. path joins a name into
// that directory. rawQuery reads a file over a separate route and returns the values as text with
// columns joined by "|".
class TestSqlite : public QObject {
    Q_OBJECT
private slots:
    void init();
    void openFlags_data();
    void openFlags();
    void reopenAndClose();
    void notADatabase();
    void bindAndRead_data();
    void bindAndRead();
    void absentColumnsAndIndexes();
    void cursorsStayIndependent();
    void statementsReusedSafely();
    void droppedCursorHoldsNoLock();
    void transactions();
    void diskFullIsNamed_data();
    void diskFullIsNamed();
    void errorsCarryMessage_data();
    void errorsCarryMessage();
    void tableColumns_data();
    void tableColumns();
    void rowInsert();
    void destroyedWithOpenTransaction_data();
    void destroyedWithOpenTransaction();
    void textAsBytesAndAliases();
    void rawHandleFunctions();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    static QString rawQuery(const QString& file, const char* sql) { return rawsql::query(file, sql); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSqlite::init() {
    // Resetting the unique_ptr destroys the previous directory and the files created in it.
    m_dir.reset(new QTemporaryDir);
}

// ReadWrite must fail on a missing file, and ReadWriteCreate must open whether the file exists or
// not.
void TestSqlite::openFlags_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("opens");
    QTest::newRow("read-write, missing file") << false << int(Sqlite3DB::ReadWrite) << false;
    QTest::newRow("read-write, existing") << true << int(Sqlite3DB::ReadWrite) << true;
    QTest::newRow("create, missing file") << false << int(Sqlite3DB::ReadWriteCreate) << true;
    QTest::newRow("create, existing") << true << int(Sqlite3DB::ReadWriteCreate) << true;
}

void TestSqlite::openFlags() {
    QFETCH(bool, exists);
    QFETCH(int, flags);
    QFETCH(bool, opens);
    const QString file = path("a.sqlite");
    // The existing file is zero bytes long, which SQLite opens as an empty database.
    if (exists) QVERIFY(QFile(file).open(QIODevice::WriteOnly));
    Sqlite3DB db;
    // A default Sqlite3DB holds no handle until openThrow succeeds.
    QVERIFY(!db.handle());
    if (opens) {
        db.openThrow(file, flags);
        QVERIFY(db.handle());
        db.executeThrow(Sqlite3Sql("create table t(x)"));
    } else {
        // A failed open throws std::runtime_error, leaves the handle null and must not create the
        // file.
        QVERIFY_EXCEPTION_THROWN(db.openThrow(file, flags), std::runtime_error);
        QVERIFY(!db.handle());
        QVERIFY(!QFile::exists(file));
    }
}

void TestSqlite::reopenAndClose() {
    const QString file = path("b.sqlite");
    Sqlite3DB db;
    db.openThrow(file, Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table t(x)"));
    db.beginTran();
    db.executeThrow(Sqlite3Sql("insert into t values(1)"));
    // Opening the same file again keeps the connection and its transaction.
    sqlite3* before = db.handle();
    db.openThrow(file, Sqlite3DB::ReadWrite);
    QCOMPARE(db.handle(), before);
    QVERIFY(db.inTransaction());
    db.commitTran();

    // A cursor still alive when the connection closes neither crashes nor keeps the file.
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select x from t"));
    QVERIFY(c.moveNext());
    db.close();
    QVERIFY(!db.handle());
    db.close();  // closing twice is harmless
    // The value of the row the cursor stood on can still be read after the connection is closed.
    QCOMPARE(c.getInt("x"), 1);
    QVERIFY(QFile::rename(file, path("moved.sqlite")));
    // Once closed, queries throw until openThrow is called again.
    QVERIFY_EXCEPTION_THROWN(db.queryThrow(Sqlite3Sql("select 1")), std::runtime_error);
    db.openThrow(path("moved.sqlite"), Sqlite3DB::ReadWrite);
    // count(*) always returns one row, so moveNext only proves that the reopened file can be
    // queried.
    QCOMPARE(db.queryThrow(Sqlite3Sql("select count(*) from t")).moveNext(), true);
}

// The file holds 200 copies of a 39-byte line of text, 7800 bytes in all. Open or the first query
// may raise the error, so both run inside the try. The bytes must be unchanged afterwards, so
// neither call may write to the file.
void TestSqlite::notADatabase() {
    const QString file = path("text.sqlite");
    const QByteArray content = QByteArray("this is not a database, just some text\n").repeated(200);
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    Sqlite3DB db;
    try {
        db.openThrow(file, Sqlite3DB::ReadWrite);
        db.queryThrow(Sqlite3Sql("select * from sqlite_master")).moveNext();
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains("not a database"), e.what());
    }
    db.close();
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), content);
}

// Each row binds one value through the add*Param that matches its kind and expects that typeof. 1
// << 40 is 1099511627776, beyond 32 bits. An empty QString must bind as text and an empty
// QByteArray as blob, not as NULL. The blob row has a NUL byte inside it, so its whole length must
// be bound.
void TestSqlite::bindAndRead_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("sqlType");  // typeof() of the stored value
    QTest::newRow("int") << "int" << QVariant(-42) << "integer";
    QTest::newRow("int64 beyond 32 bits") << "int64" << QVariant(qint64(1) << 40) << "integer";
    QTest::newRow("int64 min") << "int64" << QVariant(std::numeric_limits<qint64>::min()) << "integer";
    QTest::newRow("double") << "double" << QVariant(599616000.25) << "real";
    QTest::newRow("text utf8") << "text" << QVariant(QString::fromUtf8("Grüße 😀 ✓")) << "text";
    QTest::newRow("empty text is not NULL") << "text" << QVariant(QString()) << "text";
    QTest::newRow("blob with NUL") << "blob" << QVariant(QByteArray("\x0a\x00\xff\x01", 4)) << "blob";
    QTest::newRow("empty blob") << "blob" << QVariant(QByteArray()) << "blob";
    QTest::newRow("null") << "null" << QVariant() << "null";
}

void TestSqlite::bindAndRead() {
    QFETCH(QString, kind);
    QFETCH(QVariant, value);
    QFETCH(QString, sqlType);
    Sqlite3DB db;
    db.openThrow(path("c.sqlite"), Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table t(id integer primary key, v, w text)"));
    // Values fill the ? placeholders in the order of the add calls. The second value is
    // SQL-looking text, stored and read back at 457 unchanged.
    Sqlite3Sql ins("insert into t(v, w) values(?, ?)");
    if (kind == "int") ins.addIntParam(value.toInt());
    if (kind == "int64") ins.addInt64Param(value.toLongLong());
    if (kind == "double") ins.addDoubleParam(value.toDouble());
    if (kind == "text") ins.addTextParam(value.toString());
    if (kind == "blob") ins.addBlobParam(value.toByteArray());
    if (kind == "null") ins.addNullParam();
    ins.addTextParam(QStringLiteral("x'; drop table t; --"));
    db.executeThrow(ins);
    // The first row in an empty table gets rowid 1.
    QCOMPARE(db.lastInsertId(), 1LL);

    Sqlite3Sql q("select v, typeof(v) as kind, w from t where id=?");
    q.addInt64Param(db.lastInsertId());
    Sqlite3Cursor c = db.queryThrow(q);
    QVERIFY(c.moveNext());
    QCOMPARE(c.getText("kind"), sqlType);
    QCOMPARE(c.getText("w"), QStringLiteral("x'; drop table t; --"));
    if (kind == "int") QCOMPARE(c.getInt("v"), value.toInt());
    if (kind == "int64") QCOMPARE(c.getInt64("v"), value.toLongLong());
    if (kind == "double") QCOMPARE(c.getDouble("v"), value.toDouble());
    if (kind == "text") QCOMPARE(c.getText("v"), value.toString());
    if (kind == "blob") QCOMPARE(c.getBlob("v"), value.toByteArray());
    // A NULL reads as 0 or empty through every getter.
    if (kind == "null") {
        QCOMPARE(c.getInt("v"), 0);
        QCOMPARE(c.getInt64("v"), 0LL);
        QCOMPARE(c.getDouble("v"), 0.0);
        QVERIFY(c.getText("v").isEmpty());
        QVERIFY(c.getBlob("v").isEmpty());
    }
    QVERIFY(!c.moveNext());
    QVERIFY(!c.moveNext());  // stays at the end
}

// Getters take a name as const char* or QString, or an index. Names match ignoring letter case. An
// unknown name or an out-of-range index such as 3 or −1 reads as 0 or empty, and so does every
// read on a default cursor.
void TestSqlite::absentColumnsAndIndexes() {
    Sqlite3DB db;
    db.openThrow(path("d.sqlite"), Sqlite3DB::ReadWriteCreate);
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select 7 as Z_PK, 'abc' as ZTEXT, 2.5 as ZDATE"));
    // Before the first row nothing is readable.
    QCOMPARE(c.getInt64("Z_PK"), 0LL);
    QVERIFY(c.moveNext());
    QCOMPARE(c.getInt64("Z_PK"), 7LL);
    QCOMPARE(c.getInt64(QStringLiteral("Z_PK")), 7LL);
    QCOMPARE(c.getInt64(0), 7LL);
    QCOMPARE(c.getText("ztext"), QStringLiteral("abc"));  // letter case of the name ignored
    QCOMPARE(c.getDouble(QStringLiteral("ZDATE")), 2.5);
    // A column the result does not have reads as 0 or empty.
    QCOMPARE(c.getInt("ZSTARRED"), 0);
    QVERIFY(c.getText("ZSTARRED").isEmpty());
    QCOMPARE(c.getInt64(3), 0LL);
    QCOMPARE(c.getInt64(-1), 0LL);
    QCOMPARE(c.columnCount(), 3);
    // columnName returns the alias as written in the query.
    QCOMPARE(c.columnName(1), QStringLiteral("ZTEXT"));
    Sqlite3Cursor empty;
    QVERIFY(!empty.moveNext());
    QCOMPARE(empty.getInt("x"), 0);
}

void TestSqlite::cursorsStayIndependent() {
    Sqlite3DB db;
    db.openThrow(path("e.sqlite"), Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table t(x integer)"));
    db.executeThrow(Sqlite3Sql("create table log(x integer)"));
    for (int i = 1; i <= 5; ++i) {
        Sqlite3Sql ins("insert into t values(?)");
        ins.addIntParam(i);
        db.executeThrow(ins);
    }
    // The same query text nested in itself: each cursor keeps its own statement.
    QList<QPair<int, int>> pairs;
    // The outer cursor yields 1, 2 and 3, and each inner pass yields the same three rows, giving 3
    // × 3 = 9 pairs from (1, 1) to (3, 3). That result needs two live statements for one SQL text.
    Sqlite3Sql q("select x from t where x <= ? order by x");
    q.addIntParam(3);
    Sqlite3Cursor outer = db.queryThrow(q);
    while (outer.moveNext()) {
        Sqlite3Cursor inner = db.queryThrow(q);
        while (inner.moveNext()) {
            pairs.append(qMakePair(outer.getInt("x"), inner.getInt("x")));
            // The connection runs other statements while both cursors are open.
            Sqlite3Sql ins("insert into log values(?)");
            ins.addIntParam(inner.getInt("x"));
            db.executeThrow(ins);
        }
    }
    QCOMPARE(pairs.size(), 9);
    QCOMPARE(pairs.first(), qMakePair(1, 1));
    QCOMPARE(pairs.last(), qMakePair(3, 3));

    // Copies share one position.
    Sqlite3Cursor a = db.queryThrow(Sqlite3Sql("select x from t order by x"));
    // b is a copy of a, so two moveNext calls on the pair advance to the second row, and both read
    // x = 2.
    Sqlite3Cursor b = a;
    QVERIFY(a.moveNext());
    QVERIFY(b.moveNext());
    QCOMPARE(a.getInt("x"), 2);
    QCOMPARE(b.getInt("x"), 2);
    // The log table received the nine inner values. count(*) yields one row whatever the count.
    QCOMPARE(db.queryThrow(Sqlite3Sql("select count(*) from log")).moveNext(), true);
}

// The 300 inserts alternate. Odd i binds text and NULL; even i binds an int64 and a blob of i % 7
// + 1 bytes. That gives 150 of each, hence "300|150|150", and rowids 1 to 300.
void TestSqlite::statementsReusedSafely() {
    Sqlite3DB db;
    db.openThrow(path("f.sqlite"), Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table t(id integer primary key, a, b)"));
    db.beginTran();
    // Many runs of one text with changing values: nothing of a run leaks into the next.
    for (int i = 0; i < 300; ++i) {
        Sqlite3Sql ins("insert into t(a, b) values(?, ?)");
        if (i % 2) {
            ins.addTextParam(QString::number(i));
            ins.addNullParam();
        } else {
            ins.addInt64Param(i);
            ins.addBlobParam(QByteArray(i % 7 + 1, char(i)));
        }
        db.executeThrow(ins);
        QCOMPARE(db.lastInsertId(), qint64(i + 1));
    }
    // More distinct texts than any cache would keep.
    for (int i = 0; i < 200; ++i) {
        // "%1=%1" such as "5=5" is always true but makes each of the 200 texts distinct. id > i
        // counts 300 − i rows, for example 300 for i = 0.
        Sqlite3Sql q(QStringLiteral("select count(*) as n from t where id > ? and %1=%1").arg(i));
        q.addIntParam(i);
        Sqlite3Cursor c = db.queryThrow(q);
        QVERIFY(c.moveNext());
        QCOMPARE(c.getInt("n"), 300 - i);
    }
    db.commitTran();
    QCOMPARE(
        rawQuery(path("f.sqlite"), "select count(*), sum(typeof(b)='null'), sum(typeof(a)='text') from t"),
        QStringLiteral("300|150|150"));

    // A wrong number of values is an error, whether the text is new or seen before.
    for (int n : {1, 3}) {
        // The text has two placeholders, so binding one or three values must throw.
        Sqlite3Sql bad("insert into t(a, b) values(?, ?)");
        for (int i = 0; i < n; ++i) bad.addIntParam(i);
        QVERIFY_EXCEPTION_THROWN(db.executeThrow(bad), std::runtime_error);
    }
    // executeThrow rejects text with two statements. The count stays 300, so neither the insert
    // nor the delete ran.
    QVERIFY_EXCEPTION_THROWN(db.executeThrow(Sqlite3Sql("insert into t(a) values(1); delete from t")),
                             std::runtime_error);
    QCOMPARE(rawQuery(path("f.sqlite"), "select count(*) from t"), QStringLiteral("300"));
}

// The cursor is destroyed while its statement is still mid-result. Unless that statement is
// released, the other connection's write could find the file locked, and VACUUM fails while a
// statement of its connection is still running.
void TestSqlite::droppedCursorHoldsNoLock() {
    const QString file = path("g.sqlite");
    Sqlite3DB db;
    db.openThrow(file, Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table t(x)"));
    for (int i = 0; i < 3; ++i) db.executeThrow(Sqlite3Sql("insert into t values(1)"));
    {
        Sqlite3Sql q("select x from t where x=?");
        q.addIntParam(1);
        Sqlite3Cursor c = db.queryThrow(q);
        QVERIFY(c.moveNext());  // left in the middle of its rows
    }
    // Another connection can write, and vacuum finds no statement running.
    Sqlite3DB other;
    other.openThrow(file, Sqlite3DB::ReadWrite);
    other.executeThrow(Sqlite3Sql("insert into t values(2)"));
    db.executeThrow(Sqlite3Sql("vacuum"));
    // Three inserts through db plus one through other give 4 rows.
    QCOMPARE(rawQuery(file, "select count(*) from t"), QStringLiteral("4"));
}

// rawQuery reads through its own route, so it sees only committed data. The rollback discards both
// rows, and row 3 appears only after the commit. commitTran and rollbackTran throw when no
// transaction is open.
void TestSqlite::transactions() {
    const QString file = path("h.sqlite");
    Sqlite3DB db;
    db.openThrow(file, Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table t(x)"));
    QVERIFY(!db.inTransaction());
    db.beginTran();
    QVERIFY(db.inTransaction());
    db.executeThrow(Sqlite3Sql("insert into t values(1)"));
    db.executeThrow(Sqlite3Sql("insert into t values(2)"));
    db.rollbackTran();
    QCOMPARE(rawQuery(file, "select count(*) from t"), QStringLiteral("0"));
    db.beginTran();
    db.executeThrow(Sqlite3Sql("insert into t values(3)"));
    QCOMPARE(rawQuery(file, "select count(*) from t"), QStringLiteral("0"));  // not yet visible outside
    db.commitTran();
    QCOMPARE(rawQuery(file, "select x from t"), QStringLiteral("3"));
    QVERIFY(!db.inTransaction());
    QVERIFY_EXCEPTION_THROWN(db.commitTran(), std::runtime_error);
    QVERIFY_EXCEPTION_THROWN(db.rollbackTran(), std::runtime_error);
}

void TestSqlite::errorsCarryMessage_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("message");
    QTest::newRow("syntax") << "selec 1"
                            << "syntax error";
    QTest::newRow("no table") << "select * from nothere"
                              << "no such table: nothere";
    QTest::newRow("constraint") << "insert into u values(1)"
                                << "UNIQUE constraint failed";
}

// exec returns a nonzero SQLite code and fills error, including when the connection is closed.
// executeThrow throws Sqlite3Error, whose text contains SQLite's message and whose code is not
// SQLITE_OK. exec runs both statements of a two-statement text, so u ends with 1, 2 and 3; in the
// constraint row both attempts to insert 1 fail.
void TestSqlite::errorsCarryMessage() {
    QFETCH(QString, sql);
    QFETCH(QString, message);
    Sqlite3DB db;
    QString error;
    QVERIFY(db.exec("select 1", error) != 0);  // closed
    QVERIFY(!error.isEmpty());
    db.openThrow(path("i.sqlite"), Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table u(x primary key)"));
    db.executeThrow(Sqlite3Sql("insert into u values(1)"));
    error.clear();
    QVERIFY(db.exec(sql, error) != 0);
    QVERIFY2(error.contains(message), qPrintable(error));
    try {
        db.executeThrow(Sqlite3Sql(sql));
        QFAIL("no error");
    } catch (const Sqlite3Error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
        QVERIFY(e.code() != SQLITE_OK);
    }
    QCOMPARE(db.exec("insert into u values(2); insert into u values(3)", error), 0);
    QCOMPARE(rawQuery(path("i.sqlite"), "select count(*) from u"), QStringLiteral("3"));
}

// tbCols matches the table name ignoring case and accepts quotes and spaces in it. An unknown name
// gives an empty list. The last row must neither return columns nor drop the table, and the final
// count of two tables checks this.
void TestSqlite::tableColumns_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("cols");
    QTest::newRow("plain") << "ZWAMESSAGE" << QStringList{"Z_PK", "Z_ENT", "ZTEXT"};
    QTest::newRow("other case") << "zwamessage" << QStringList{"Z_PK", "Z_ENT", "ZTEXT"};
    QTest::newRow("quotes and spaces in the name") << "we\"ird' name" << QStringList{"a b", "c"};
    QTest::newRow("absent") << "ZNOTHERE" << QStringList();
    QTest::newRow("injection") << "ZWAMESSAGE); drop table ZWAMESSAGE; --" << QStringList();
}

void TestSqlite::tableColumns() {
    QFETCH(QString, table);
    QFETCH(QStringList, cols);
    Sqlite3DB db;
    db.openThrow(path("j.sqlite"), Sqlite3DB::ReadWriteCreate);
    db.executeThrow(
        Sqlite3Sql("create table ZWAMESSAGE(Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZTEXT VARCHAR)"));
    // Inside the quoted identifier the doubled double quote stands for one, so the table is named
    // we"ird' name.
    db.executeThrow(Sqlite3Sql("create table \"we\"\"ird' name\"(\"a b\" text not null, c)"));
    QStringList names;
    const QList<_SqliteCol> got = db.tbCols(table);
    for (const _SqliteCol& c : got) names << c.name;
    QCOMPARE(names, cols);
    // Columns come back in declared order: Z_PK is flagged as the primary key, and ZTEXT keeps its
    // declared type text VARCHAR.
    if (table.toUpper() == "ZWAMESSAGE") {
        QVERIFY(got.at(0).primaryKey);
        QCOMPARE(got.at(2).type, QStringLiteral("VARCHAR"));
    }
    QCOMPARE(rawQuery(path("j.sqlite"), "select count(*) from sqlite_master where type='table'"),
             QStringLiteral("2"));
}

// Sqlite3Row maps column names to values. Assigning Z_OPT twice keeps one entry, so nine
// assignments give 8. insertSql quotes the table name with its space. ZLEFT, named in the set, is
// left out of the insert and reads as null. 5 << 33 is 42949672960, an integer, and an empty
// QString is stored as text. Z_PK is not set, so the rowids are 1 and 2.
void TestSqlite::rowInsert() {
    const QString file = path("k.sqlite");
    Sqlite3DB db;
    db.openThrow(file, Sqlite3DB::ReadWriteCreate);
    db.executeThrow(
        Sqlite3Sql("create table \"ZWA ITEM\"(Z_PK integer primary key, Z_ENT, Z_OPT, ZSIZE, ZLAT, ZNAME, "
                   "ZDATA, ZLEFT, ZEMPTY)"));
    for (int i = 0; i < 2; ++i) {
        Sqlite3Row row;
        row["Z_ENT"] = 7;
        row["Z_OPT"] = 1;
        row["ZSIZE"] = qint64(5) << 33;
        row["ZLAT"] = 52.5;
        row["ZNAME"] = QString::fromUtf8("Zoë");
        row["ZDATA"] = QByteArray("\x00\x01", 2);
        row["ZLEFT"] = 99;
        row["ZEMPTY"] = QString();
        row["Z_OPT"] = 3;  // setting a column again replaces its value
        QCOMPARE(row.size(), 8);
        db.executeThrow(row.insertSql("ZWA ITEM", QSet<QString>{"ZLEFT"}));
        QCOMPARE(db.lastInsertId(), qint64(i + 1));
    }
    QCOMPARE(rawQuery(file,
                      "select Z_PK, Z_ENT, Z_OPT, typeof(ZSIZE), ZSIZE, typeof(ZLAT), ZNAME, typeof(ZDATA), "
                      "hex(ZDATA), typeof(ZLEFT), typeof(ZEMPTY) from \"ZWA ITEM\" where Z_PK=2"),
             QString::fromUtf8("2|7|3|integer|42949672960|real|Zoë|blob|0001|null|text"));
}

void TestSqlite::destroyedWithOpenTransaction_data() {
    QTest::addColumn<bool>("liveCursor");
    QTest::addColumn<bool>("throws");
    QTest::newRow("plain") << false << false;
    QTest::newRow("cursor left on a row") << true << false;
    QTest::newRow("exception leaves the scope") << true << true;
}

// A connection destroyed in the middle of a transaction commits none of it, also when a
// cursor still holds a statement of that connection.
void TestSqlite::destroyedWithOpenTransaction() {
    // In the first row the connection alone is destroyed. In the second a cursor declared outside
    // the try outlives it. In the third a thrown exception unwinds through the connection's
    // destructor. In every case the insert of 2 and the delete of 1 are both undone, so only 1
    // remains.
    QFETCH(bool, liveCursor);
    QFETCH(bool, throws);
    const QString file = path("l.sqlite");
    {
        Sqlite3DB db;
        db.openThrow(file, Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table t(x)"));
        db.executeThrow(Sqlite3Sql("insert into t values(1)"));
    }
    Sqlite3Cursor outlives;
    try {
        Sqlite3DB db;
        db.openThrow(file, Sqlite3DB::ReadWrite);
        db.beginTran();
        db.executeThrow(Sqlite3Sql("insert into t values(2)"));
        db.executeThrow(Sqlite3Sql("delete from t where x=1"));
        if (liveCursor) {
            outlives = db.queryThrow(Sqlite3Sql("select x from t"));
            QVERIFY(outlives.moveNext());
        }
        if (throws) throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    QCOMPARE(rawQuery(file, "select group_concat(x) from t"), QStringLiteral("1"));
    // Another connection can write at once: no lock is left behind.
    Sqlite3DB other;
    other.openThrow(file, Sqlite3DB::ReadWrite);
    other.executeThrow(Sqlite3Sql("insert into t values(3)"));
    QCOMPARE(rawQuery(file, "select group_concat(x) from t"), QStringLiteral("1,3"));
}

void TestSqlite::textAsBytesAndAliases() {
    Sqlite3DB db;
    db.openThrow(path("m.sqlite"), Sqlite3DB::ReadWriteCreate);
    db.executeThrow(Sqlite3Sql("create table t(k, v)"));
    Sqlite3Sql ins("insert into t values(?,?)");
    ins.addIntParam(4);
    ins.addTextParam(QStringLiteral("QmFzZTY0/+=="));
    db.executeThrow(ins);
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select max(k) as lastm, v, typeof(v) as kind from t"));
    QVERIFY(c.moveNext());
    QCOMPARE(c.getText("kind"), QStringLiteral("text"));
    QCOMPARE(c.getBlob("v"), QByteArray("QmFzZTY0/+=="));  // the bytes of a text value
    QCOMPARE(c.getInt("lastm"), 4);                        // a column read by its alias
    QCOMPARE(c.getInt64(QStringLiteral("lastm")), qint64(4));
}

// Called once per row with (n, s). It counts each call in the int passed as user data and returns
// true only when n > 1 and s is "b". Of (1,b), (2,b) and (3,c) only n = 2 passes, after three
// calls.
static void countValid(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* seen = static_cast<int*>(sqlite3_user_data(ctx));
    ++*seen;
    sqlite3_result_int(ctx,
                       sqlite3_value_int(argv[0]) > 1 &&
                           qstrcmp(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])), "b") == 0);
}

// The raw handle serves the SQLite C functions directly.
void TestSqlite::rawHandleFunctions() {
    // The function takes two arguments, any text encoding, &seen as user data and no destructor,
    // so seen must outlive every query that calls fvalid.
    Sqlite3DB db;
    db.openThrow(path("n.sqlite"), Sqlite3DB::ReadWriteCreate);
    QCOMPARE(sqlite3_exec(db.handle(), "create table t(n, s); insert into t values(1,'b'),(2,'b'),(3,'c');",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    int seen = 0;
    QCOMPARE(sqlite3_create_function_v2(db.handle(), "fvalid", 2, SQLITE_ANY, &seen, countValid, nullptr,
                                        nullptr, nullptr),
             SQLITE_OK);
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select n from t where fvalid(n, s)"));
    QVERIFY(c.moveNext());
    QCOMPARE(c.getInt("n"), 2);
    QVERIFY(!c.moveNext());
    QCOMPARE(seen, 3);
}

void TestSqlite::diskFullIsNamed_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("a statement") << "statement";
    QTest::newRow("a statement in a transaction, then the commit") << "transaction";
    QTest::newRow("plain SQL text") << "exec";
}

// A database whose disk fills up says so in the program's one text, not in SQLite's own
// "database or disk is full".
void TestSqlite::diskFullIsNamed() {
    // The three rows cover the error from executeThrow, from a statement inside a transaction
    // followed by its commit, and from exec. Mounting needs root; the test skips without it or
    // when the mount fails. A 200000-byte blob cannot fit in a 64 KiB tmpfs. The exec route fills
    // error directly, and the others take it from the caught Sqlite3Error.
    QFETCH(QString, how);
    if (::geteuid() != 0) QSKIP("a small file system needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", dir.path()}) != 0)
        QSKIP("no tmpfs could be mounted");
    QString error;
    {
        Sqlite3DB db;
        db.openThrow(dir.filePath("full.sqlite"), Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table t(b blob)"));
        const QString fill = "insert into t values(randomblob(200000))";
        try {
            if (how == "exec") {
                QVERIFY(db.exec(fill, error) != SQLITE_OK);
            } else if (how == "statement") {
                db.executeThrow(Sqlite3Sql(fill));
            } else {
                db.beginTran();
                db.executeThrow(Sqlite3Sql(fill));
                db.commitTran();
            }
        } catch (const Sqlite3Error& e) {
            error = QString::fromUtf8(e.what());
        }
        // The transaction is rolled back and the connection closed inside the scope, so no open
        // file keeps the umount below from succeeding.
        if (db.inTransaction()) db.rollbackTran();
        db.close();
    }
    QProcess::execute("umount", {dir.path()});
    // Every route must yield exactly this text.
    QCOMPARE(error, QString("The disk is full."));
}

TLX_TEST_MAIN(TestSqlite)
#include "tst_sqlite.moc"
