// Version texts as lists of numbers and their order.
#include <QtTest>

#include "itunes/IOSVersion.h"
#include "testutil.h"

class TestIOSVersion : public QObject {
    Q_OBJECT

private slots:
    // sign is the expected sign of comparing a with b. Numbers are compared one by one. When one
    // list is the start of the other, the longer is higher, so "8.3" is below "8.3.0". A text
    // without digits, such as "beta", equals the empty version.
    void compare_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("sign");
        QTest::newRow("lower minor") << "8.2.1"
                                     << "8.3" << -1;
        QTest::newRow("equal") << "8.3"
                               << "8.3" << 0;
        QTest::newRow("shorter is lower") << "8.3"
                                          << "8.3.0" << -1;
        QTest::newRow("longer is higher") << "8.3.1"
                                          << "8.3" << 1;
        QTest::newRow("numbers, not text") << "2.18.40"
                                           << "2.18.4" << 1;
        QTest::newRow("39 below 40") << "2.18.39"
                                     << "2.18.40" << -1;
        QTest::newRow("10 above 9") << "8.10"
                                    << "8.9" << 1;
        QTest::newRow("major decides") << "11"
                                       << "8.3" << 1;
        QTest::newRow("empty below any") << ""
                                         << "8.3" << -1;
        QTest::newRow("empty equals empty") << ""
                                            << "" << 0;
        QTest::newRow("no digits equals empty") << "beta"
                                                << "" << 0;
        // 2147483647 is the largest int, so this row checks the ordering at the top of the int
        // range.
        QTest::newRow("large numbers keep their order") << "2147483647"
                                                        << "0" << 1;
    }
    void compare() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, sign);
        const int r = _IOSVersion(a).compare(_IOSVersion(b));
        // (r > 0) - (r < 0) reduces any result to -1, 0 or 1, so compare may return any int of the
        // right sign.
        QCOMPARE((r > 0) - (r < 0), sign);
        // Comparing the other way must give the opposite sign, which checks that the ordering is
        // symmetric.
        const int back = _IOSVersion(b).compare(_IOSVersion(a));
        QCOMPARE((back > 0) - (back < 0), -sign);
    }

    // Each run of digits becomes one number, and anything else separates runs: "15.0 (19A346)"
    // gives 15, 0, 19 and 346, and "12A365" gives 12 and 365. Leading zeros vanish, and a run too
    // large for int becomes 0. toString joins the numbers with dots.
    void parse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("numbers");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("dotted") << "9.0.2" << QList<int>{9, 0, 2} << "9.0.2";
        QTest::newRow("build in brackets") << "15.0 (19A346)" << QList<int>{15, 0, 19, 346} << "15.0.19.346";
        QTest::newRow("build label") << "12A365" << QList<int>{12, 365} << "12.365";
        QTest::newRow("words between") << "10.3 beta 2" << QList<int>{10, 3, 2} << "10.3.2";
        QTest::newRow("dash") << "1-2" << QList<int>{1, 2} << "1.2";
        QTest::newRow("leading zeros") << "08.03" << QList<int>{8, 3} << "8.3";
        QTest::newRow("too large for int") << "1.99999999999" << QList<int>{1, 0} << "1.0";
        QTest::newRow("empty") << "" << QList<int>{} << "";
        QTest::newRow("no digits") << "v.x" << QList<int>{} << "";
    }
    void parse() {
        QFETCH(QString, text);
        QFETCH(QList<int>, numbers);
        QFETCH(QString, normalised);
        const _IOSVersion v(text);
        QCOMPARE(v.numbers(), numbers);
        QCOMPARE(v.toString(), normalised);
    }
};

TLX_TEST_MAIN(TestIOSVersion)
#include "tst_iosversion.moc"
