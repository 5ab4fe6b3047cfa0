// Joining paths from outside (stores, backups, devices) to their folder.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "common/SafePath.h"
#include "testutil.h"

// A single temporary tree is built once in initTestCase; each resolve row is checked four ways,
// with resolveInside and with a re-used InsideResolver, under the real root and under a link to
// it.
class TestSafePath : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void resolve_data();
    void resolve();
    void fileNames_data();
    void fileNames();

private:
    // Owns the tree for the whole test; QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir m_tmp;
    QString m_root;
    QString m_rootLink;  // a link to the root
    // Resolvers for many paths, kept over all rows so that their folder look-ups are re-used.
    std::unique_ptr<safepath::InsideResolver> m_resolver, m_linkResolver;
};

// The tree must exist before the resolvers are built, since they are kept over all rows.
void TestSafePath::initTestCase() {
    QVERIFY(m_tmp.isValid());
    // root/Media/a.jpg, a file outside the root, and links inside the root
    // that point out of it and back into it.
    m_root = m_tmp.path() + "/root";
    QVERIFY(QDir().mkpath(m_root + "/Media"));
    // Both files are opened for writing only to create them empty; QFile closes them at the end of
    // this function.
    QFile in(m_root + "/Media/a.jpg"), out(m_tmp.path() + "/secret.txt");
    QVERIFY(in.open(QIODevice::WriteOnly) && out.open(QIODevice::WriteOnly));
    // escape.jpg sits inside the root but points to secret.txt outside it.
    QVERIFY(QFile::link(m_tmp.path() + "/secret.txt", m_root + "/Media/escape.jpg"));
    // outdir points to the root's parent, so outdir/secret.txt leaves the root through a folder
    // link.
    QVERIFY(QFile::link(m_tmp.path(), m_root + "/outdir"));
    // alias.jpg and inlink point back inside the root, so paths through them are accepted.
    QVERIFY(QFile::link(m_root + "/Media/a.jpg", m_root + "/Media/alias.jpg"));
    QVERIFY(QFile::link(m_root + "/Media", m_root + "/inlink"));
    m_rootLink = m_tmp.path() + "/rootlink";
    QVERIFY(QFile::link(m_root, m_rootLink));
    // Built once here so that rows later in the table meet look-ups cached by earlier rows.
    m_resolver.reset(new safepath::InsideResolver(QDir(m_root)));
    m_linkResolver.reset(new safepath::InsideResolver(QDir(m_rootLink)));
}

void TestSafePath::resolve_data() {
    QTest::addColumn<QString>("rel");
    QTest::addColumn<QString>("expected");  // relative to the root; "-" for rejected
    // True only where the result names an existing regular file; missing paths, folders and
    // rejected paths all give false.
    QTest::addColumn<bool>("isFile");
    QTest::newRow("plain") << "Media/a.jpg"
                           << "Media/a.jpg" << true;
    // Missing files and folders are still resolved, so a caller can get a path it will create.
    QTest::newRow("missing file kept") << "Media/none.jpg"
                                       << "Media/none.jpg" << false;
    QTest::newRow("missing folder kept") << "Nothing/none.jpg"
                                         << "Nothing/none.jpg" << false;
    // A path below a file is returned unchanged, and it is not a file.
    QTest::newRow("below a file") << "Media/a.jpg/b.jpg"
                                  << "Media/a.jpg/b.jpg" << false;
    // Empty segments collapse: "Media//a.jpg" gives root + "/Media/a.jpg".
    QTest::newRow("doubled slash") << "Media//a.jpg"
                                   << "Media/a.jpg" << true;
    // A link inside the root keeps its own name in the result, not its target's name.
    QTest::newRow("link inside") << "Media/alias.jpg"
                                 << "Media/alias.jpg" << true;
    QTest::newRow("through a folder link inside") << "inlink/a.jpg"
                                                  << "inlink/a.jpg" << true;
    QTest::newRow("folder") << "Media"
                            << "Media" << false;
    // The empty path, an absolute path and any "." or ".." segment are rejected, even when the
    // path would stay inside, as in "Media/../Media/a.jpg".
    QTest::newRow("empty") << ""
                           << "-" << false;
    QTest::newRow("absolute") << "/etc/passwd"
                              << "-" << false;
    QTest::newRow("dotdot") << "Media/../../secret.txt"
                            << "-" << false;
    QTest::newRow("dotdot missing") << "../nothing"
                                    << "-" << false;
    QTest::newRow("dotdot inside") << "Media/../Media/a.jpg"
                                   << "-" << false;
    QTest::newRow("dot") << "./Media/a.jpg"
                         << "-" << false;
    QTest::newRow("trailing dotdot") << "Media/.."
                                     << "-" << false;
    QTest::newRow("trailing dot") << "Media/."
                                  << "-" << false;
    QTest::newRow("only dotdot") << ".."
                                 << "-" << false;
    // A link whose target lies outside the root is rejected even though the target exists.
    QTest::newRow("link to file outside") << "Media/escape.jpg"
                                          << "-" << false;
    QTest::newRow("link to folder outside") << "outdir/secret.txt"
                                            << "-" << false;
    // Dots inside a name are not segments, so "..a..jpg" passes.
    QTest::newRow("dots in name") << "Media/..a..jpg"
                                  << "Media/..a..jpg" << false;
    // A trailing slash is dropped from the result.
    QTest::newRow("trailing slash") << "Media/"
                                    << "Media" << false;
    QTest::newRow("deep below a missing folder") << "Nothing/x/y/none.jpg"
                                                 << "Nothing/x/y/none.jpg" << false;
    QTest::newRow("deep below a file") << "Media/a.jpg/x/y.jpg"
                                       << "Media/a.jpg/x/y.jpg" << false;
    // Colon and backslash are plain characters inside a name, not separators.
    QTest::newRow("colon in a name") << "Media/a:b.jpg"
                                     << "Media/a:b.jpg" << false;
    QTest::newRow("backslash in a name") << "Media/a\\b.jpg"
                                         << "Media/a\\b.jpg" << false;
    // A path in Qt's ":/" resource form is rejected.
    QTest::newRow("resource") << ":/res/contact.png"
                              << "-" << false;
    // The first row again, after all the others, so the re-used resolvers must still give the same
    // answer.
    QTest::newRow("plain again") << "Media/a.jpg"
                                 << "Media/a.jpg" << true;
}

void TestSafePath::resolve() {
    QFETCH(QString, rel);
    QFETCH(QString, expected);
    QFETCH(bool, isFile);
    // Starts as the opposite of the expected value, so the comparison fails unless the call writes
    // it.
    bool gotIsFile = !isFile;
    const QString got = safepath::resolveInside(QDir(m_root), rel, &gotIsFile);
    if (expected == "-")
        QCOMPARE(got, QString());
    else
        QCOMPARE(got, m_root + "/" + expected);
    QCOMPARE(gotIsFile, isFile);

    // The resolver for many paths answers the same, after the rows before it too.
    bool resolverIsFile = !isFile;
    // The re-used resolver must return exactly what resolveInside returned.
    QCOMPARE(m_resolver->resolve(rel, &resolverIsFile), got);
    QCOMPARE(resolverIsFile, isFile);
    // The same under a root that is reached through a link.
    bool viaLinkIsFile = !isFile;
    const QString viaLink = safepath::resolveInside(QDir(m_rootLink), rel, &viaLinkIsFile);
    // Results under the link root keep the link: "Media/a.jpg" gives m_rootLink + "/Media/a.jpg",
    // not a path under m_root.
    QCOMPARE(viaLink, expected == "-" ? QString() : m_rootLink + "/" + expected);
    QCOMPARE(viaLinkIsFile, isFile);
    resolverIsFile = !isFile;
    QCOMPARE(m_linkResolver->resolve(rel, &resolverIsFile), viaLink);
    QCOMPARE(resolverIsFile, isFile);
}

void TestSafePath::fileNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "123.jpg" << true;
    // Leading dots are fine as long as the whole name is not "." or "..".
    QTest::newRow("dots inside") << "...jpg" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dotdot") << ".." << false;
    // A slash makes it more than one name, so it is refused.
    QTest::newRow("slash") << "../x.jpg" << false;
}

void TestSafePath::fileNames() {
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(safepath::isSafeFileName(name), safe);
}

TLX_TEST_MAIN(TestSafePath)
#include "tst_safepath.moc"
