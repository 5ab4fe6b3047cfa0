// Joining paths from outside (stores, backups, devices) to their folder.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "common/SafePath.h"
#include "testutil.h"

class TestSafePath : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void resolve_data();
    void resolve();
    void fileNames_data();
    void fileNames();

private:
    QTemporaryDir m_tmp;
    QString m_root;
};

void TestSafePath::initTestCase() {
    QVERIFY(m_tmp.isValid());
    // root/Media/a.jpg, a file outside the root, and links inside the root
    // that point out of it and back into it.
    m_root = m_tmp.path() + "/root";
    QVERIFY(QDir().mkpath(m_root + "/Media"));
    QFile in(m_root + "/Media/a.jpg"), out(m_tmp.path() + "/secret.txt");
    QVERIFY(in.open(QIODevice::WriteOnly) && out.open(QIODevice::WriteOnly));
    QVERIFY(QFile::link(m_tmp.path() + "/secret.txt", m_root + "/Media/escape.jpg"));
    QVERIFY(QFile::link(m_tmp.path(), m_root + "/outdir"));
    QVERIFY(QFile::link(m_root + "/Media/a.jpg", m_root + "/Media/alias.jpg"));
}

void TestSafePath::resolve_data() {
    QTest::addColumn<QString>("rel");
    QTest::addColumn<QString>("expected");  // relative to the root; "-" for rejected
    QTest::newRow("plain") << "Media/a.jpg"
                           << "Media/a.jpg";
    QTest::newRow("missing file kept") << "Media/none.jpg"
                                       << "Media/none.jpg";
    QTest::newRow("doubled slash") << "Media//a.jpg"
                                   << "Media/a.jpg";
    QTest::newRow("link inside") << "Media/alias.jpg"
                                 << "Media/alias.jpg";
    QTest::newRow("empty") << ""
                           << "-";
    QTest::newRow("absolute") << "/etc/passwd"
                              << "-";
    QTest::newRow("dotdot") << "Media/../../secret.txt"
                            << "-";
    QTest::newRow("dotdot missing") << "../nothing"
                                    << "-";
    QTest::newRow("dotdot inside") << "Media/../Media/a.jpg"
                                   << "-";
    QTest::newRow("dot") << "./Media/a.jpg"
                         << "-";
    QTest::newRow("trailing dotdot") << "Media/.."
                                     << "-";
    QTest::newRow("trailing dot") << "Media/."
                                  << "-";
    QTest::newRow("only dotdot") << ".."
                                 << "-";
    QTest::newRow("link to file outside") << "Media/escape.jpg"
                                          << "-";
    QTest::newRow("link to folder outside") << "outdir/secret.txt"
                                            << "-";
    QTest::newRow("dots in name") << "Media/..a..jpg"
                                  << "Media/..a..jpg";
}

void TestSafePath::resolve() {
    QFETCH(QString, rel);
    QFETCH(QString, expected);
    const QString got = safepath::resolveInside(QDir(m_root), rel);
    if (expected == "-")
        QCOMPARE(got, QString());
    else
        QCOMPARE(got, m_root + "/" + expected);
}

void TestSafePath::fileNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "123.jpg" << true;
    QTest::newRow("dots inside") << "...jpg" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dotdot") << ".." << false;
    QTest::newRow("slash") << "../x.jpg" << false;
}

void TestSafePath::fileNames() {
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(safepath::isSafeFileName(name), safe);
}

TLX_TEST_MAIN(TestSafePath)
#include "tst_safepath.moc"
