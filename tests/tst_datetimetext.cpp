// The hand-written date text of the exports against Qt's formatting of the same wall-clock
// date: each format of a table, in its locale, over store times around daylight-saving
// changes, far years, midnight and noon, and one-digit fields.
#include <QtTest>

#include <ctime>

#include "view/DateTimeText.h"
#include "whatsapp/WARecords.h"

namespace {

// Store times are seconds since 2001-01-01 UTC.
double storeTime(const QString& utc) {
    QDateTime t = QDateTime::fromString(utc, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    t.setTimeSpec(Qt::UTC);
    return double(t.toSecsSinceEpoch() - 978307200);
}

}  // namespace

class TestDateTimeText : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sameTextAsQt_data();
    void sameTextAsQt();
};

void TestDateTimeText::initTestCase() {
    // A zone with daylight saving, read by the C library and by Qt alike.
    qputenv("TZ", "Europe/Berlin");
    tzset();
}

void TestDateTimeText::sameTextAsQt_data() {
    QTest::addColumn<QString>("localeName");
    QTest::addColumn<QString>("format");  // empty: the locale's short date and time
    QTest::addColumn<bool>("handWritten");
    // The CSV column and the short formats of some locales.
    QTest::newRow("csv, C") << "C"
                            << "yyyy-MM-dd hh:mm:ss" << true;
    QTest::newRow("csv, de") << "de_DE"
                             << "yyyy-MM-dd hh:mm:ss" << true;
    QTest::newRow("short, C") << "C"
                              << "" << true;
    QTest::newRow("short, en_US (AM/PM)") << "en_US"
                                          << "" << true;
    QTest::newRow("short, en_GB") << "en_GB"
                                  << "" << true;
    QTest::newRow("short, de_DE") << "de_DE"
                                  << "" << true;
    QTest::newRow("short, ja_JP") << "ja_JP"
                                  << "" << true;
    QTest::newRow("short, ko_KR (AM/PM text)") << "ko_KR"
                                               << "" << true;
    QTest::newRow("short, zh_CN") << "zh_CN"
                                  << "" << true;
    QTest::newRow("short, ar_EG (other digits)") << "ar_EG"
                                                 << "" << false;
    QTest::newRow("lower am/pm, quotes") << "en_US"
                                         << "h:mm ap 'o''clock' d.M.yy" << true;
    QTest::newRow("24 hour with AP") << "en_US"
                                     << "H:mm AP ''dd''" << true;
    QTest::newRow("names, en_US") << "en_US"
                                  << "ddd d MMM yyyy hh:mm" << true;
    QTest::newRow("long names, de_DE") << "de_DE"
                                       << "dddd, d. MMMM yyyy HH:mm" << true;
    QTest::newRow("names, ja_JP") << "ja_JP"
                                  << "yyyy MMM d dddd ap h:mm" << true;
    QTest::newRow("milliseconds") << "C"
                                  << "hh:mm:ss.zzz" << false;
}

void TestDateTimeText::sameTextAsQt() {
    QFETCH(QString, localeName);
    QFETCH(QString, format);
    QFETCH(bool, handWritten);
    const QLocale locale(localeName);
    const bool shortFormat = format.isEmpty();
    const QString pattern = shortFormat ? locale.dateTimeFormat(QLocale::ShortFormat) : format;
    const DateTimeText::Reference reference = [&](const QDateTime& wall) {
        return shortFormat ? locale.toString(wall, QLocale::ShortFormat) : locale.toString(wall, format);
    };
    const DateTimeText text(locale, pattern, reference);
    QCOMPARE(text.handWritten(), handWritten);

    const WallClock clock;
    const QStringList times = {
        // Daylight saving starts (01:00 UTC on 2021-03-28) and ends (01:00 UTC on 2021-10-31).
        "2021-03-28 00:59:59", "2021-03-28 01:00:00", "2021-03-28 01:30:00", "2021-10-31 00:59:59",
        "2021-10-31 01:00:00", "2021-10-31 01:59:59", "2021-10-31 02:00:00",
        // Far years, the end of 32-bit time and the year 2100.
        "1970-01-01 00:00:00", "1970-01-01 11:59:59", "2000-01-01 00:00:00", "1999-12-31 23:00:00",
        "2038-01-19 03:14:07", "2038-01-19 03:14:08", "2100-03-01 12:00:00", "2100-12-31 22:59:59",
        // Midnight and noon local, one-digit fields, the last second of a day.
        "2020-01-01 23:00:00", "2020-07-01 10:00:00", "2020-07-01 22:00:00", "2005-02-03 04:05:06",
        "2019-11-09 10:07:08", "2024-02-29 22:59:59", "2011-04-17 06:00:00", "2012-05-22 16:00:00",
        "2013-06-30 17:00:00", "2014-08-13 08:00:00", "2015-09-03 12:00:00"};
    for (const QString& utc : times) {
        const double secs = storeTime(utc);
        const QDateTime wall = clock.wallClock(secs);
        QVERIFY2(wall.isValid(), qPrintable(utc));
        QCOMPARE(text.text(wall), reference(wall));
        QByteArray bytes("x");
        text.appendUtf8(bytes, wall);
        QCOMPARE(bytes, "x" + reference(wall).toUtf8());
        // The wall clock's text is the text of the local date and time.
        if (!pattern.contains(QLatin1Char('t')))
            QCOMPARE(text.text(wall), shortFormat
                                          ? locale.toString(dtFromTimestamp(secs), QLocale::ShortFormat)
                                          : locale.toString(dtFromTimestamp(secs), format));
    }
}

QTEST_GUILESS_MAIN(TestDateTimeText)
#include "tst_datetimetext.moc"
