#pragma once
// The text of a wall-clock date and time in one format, written by hand: an export writes
// one date per message, and QLocale's formatting reads the format again for each of them.
// The format is read once; its numeric fields and AM/PM texts are written from the date's
// fields, the names of months and days taken once from the locale. Formats with a time
// zone or milliseconds, locales whose
// digits are not 0-9, and any format whose hand-written text differs from the reference
// formatting on a set of probe dates keep the reference for every date.
#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QVector>

#include <functional>

class DateTimeText {
public:
    using Reference = std::function<QString(const QDateTime&)>;
    // reference writes a date as the format does with the AM/PM texts of locale.
    DateTimeText(const QLocale& locale, const QString& format, Reference reference);

    // Appends, as UTF-8, what the reference gives for a wall-clock date and time
    // (WallClock::wallClock).
    void appendUtf8(QByteArray& out, const QDateTime& wall) const;
    QString text(const QDateTime& wall) const;

    // False where every date goes through QLocale.
    bool handWritten() const { return m_handWritten; }

private:
    enum Kind { Literal, Day, DayName, Month, MonthName, Year2, Year4, Hour24, Hour12, Minute, Second, AmPm };
    struct Field {
        Kind kind;
        int width;  // 1 or 2 for the numbers; 1 lower, 2 upper case AM/PM; 3 short, 4 long names
        QByteArray literal;
    };

    bool parse();
    bool appendFields(QByteArray& out, const QDate& date, const QTime& time) const;

    QString m_format;
    Reference m_reference;
    QVector<Field> m_fields;
    QByteArray m_am[2];  // lower, upper case
    QByteArray m_pm[2];
    QByteArray m_monthNames[2][12];  // short, long
    QByteArray m_dayNames[2][7];     // short, long; Monday first
    bool m_handWritten = false;
};
