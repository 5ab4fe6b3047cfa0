/*
 * Writes dates and times in one QLocale-style format, either from fields parsed once or through a
 * reference function. The constructor parses the format into Fields and takes the AM/PM texts and
 * the month and day names from the locale. It then compares its own text with the reference on
 * probe dates, and sets m_handWritten only when every one matches. appendUtf8 writes the fields
 * directly and falls back to the reference for any date they refuse; text wraps appendUtf8 into a
 * QString.
 */
#include "view/DateTimeText.h"

namespace {

// Writes one or two decimal digits. The tens digit appears only when value is 10 or more or the
// width is 2, so 7 gives "07" at width 2 and "7" at width 1. The hundreds are dropped (value / 10
// % 10), so callers pass 0 to 99.
void appendNumber(QByteArray& out, int value, int width) {
    if (value >= 10 || width == 2) out += char('0' + value / 10 % 10);
    out += char('0' + value % 10);
}

// Counts how often the character at i repeats from i on. For "yyyy-MM" at 0 this gives 4; i must
// be a valid index.
int runLength(const QString& format, int i) {
    int n = 1;
    while (i + n < format.size() && format.at(i + n) == format.at(i)) ++n;
    return n;
}

}  // namespace

DateTimeText::DateTimeText(const QLocale& locale, const QString& format, Reference reference)
    : m_format(format), m_reference(std::move(reference)) {
    // A locale with other digits, or a format that parse rejects, leaves m_handWritten false.
    // Every date then goes to the reference, and the name tables below stay empty.
    if (locale.zeroDigit() != QLatin1Char('0') || !parse()) return;
    // Index 0 is lower case and index 1 upper case, matching an AmPm field's width minus one: "a"
    // has width 1 and "A" width 2.
    m_am[0] = locale.amText().toLower().toUtf8();
    m_am[1] = locale.amText().toUpper().toUtf8();
    m_pm[0] = locale.pmText().toLower().toUtf8();
    m_pm[1] = locale.pmText().toUpper().toUtf8();
    for (int i = 0; i < 12; ++i) {
        // QLocale counts months and weekdays from 1 (Monday), so index i holds number i + 1;
        // appendFields reads these tables with month - 1 and dayOfWeek() - 1.
        m_monthNames[0][i] = locale.monthName(i + 1, QLocale::ShortFormat).toUtf8();
        m_monthNames[1][i] = locale.monthName(i + 1, QLocale::LongFormat).toUtf8();
    }
    for (int i = 0; i < 7; ++i) {
        m_dayNames[0][i] = locale.dayName(i + 1, QLocale::ShortFormat).toUtf8();
        m_dayNames[1][i] = locale.dayName(i + 1, QLocale::LongFormat).toUtf8();
    }
    // Hand-written only where it gives QLocale's text on dates that show every field's
    // forms: one and two digits, both halves of the day, midnight and noon.
    static const int probes[][6] = {{2001, 1, 2, 0, 3, 4},     {1999, 12, 31, 23, 59, 59},
                                    {2010, 10, 10, 12, 0, 0},  {1970, 1, 1, 1, 1, 1},
                                    {2038, 7, 9, 11, 30, 9},   {2100, 2, 28, 13, 45, 10},
                                    {2024, 2, 29, 22, 10, 30}, {2000, 5, 15, 9, 9, 59},
                                    {1986, 6, 16, 16, 56, 36}, {2077, 8, 7, 18, 7, 8}};
    for (const auto& p : probes) {
        const QDate date(p[0], p[1], p[2]);
        const QTime time(p[3], p[4], p[5]);
        QByteArray mine;
        // A probe date the fields refuse also keeps the reference for every date.
        if (!appendFields(mine, date, time)) return;
        if (mine != m_reference(QDateTime(date, time, Qt::UTC)).toUtf8()) return;
    }
    // Every month and every day of the week, in both halves of the day.
    for (int k = 0; k < 12; ++k) {
        // Steps of 31 days from 1 Jan 2001 land once in each month: k = 2 gives 4 March, and k =
        // 11 gives 8 December. Each step moves the weekday by three, so the first seven steps meet
        // all seven days. Hours 1, 3, …, 23 cross noon, e.g. 13:30:06 at k = 6.
        const QDate date = QDate(2001, 1, 1).addDays(31 * k);
        const QTime time(k * 2 + 1, k * 5, k);
        QByteArray mine;
        if (!appendFields(mine, date, time)) return;
        if (mine != m_reference(QDateTime(date, time, Qt::UTC)).toUtf8()) return;
    }
    // Reached only when every probe matched byte for byte.
    m_handWritten = true;
}

// Turns m_format into m_fields, gathering runs of literal text into one Literal field before each
// date field. It returns false, leaving the format to the reference, for an open quote, a letter
// it does not write, or a run with no hand-written form such as "yyy", "ddddd", "hhh" or "aa".
bool DateTimeText::parse() {
    QByteArray literal;
    // Writes out any pending literal bytes before the new field, so text and fields stay in the
    // format's order.
    auto push = [&](Kind kind, int width) {
        if (!literal.isEmpty()) m_fields.append({Literal, 0, literal});
        literal.clear();
        m_fields.append({kind, width, QByteArray()});
    };
    const QString& f = m_format;
    for (int i = 0; i < f.size();) {
        const QChar c = f.at(i);
        if (c == QLatin1Char('\'')) {
            // Quoted text; two quotes stand for one.
            int j = i + 1;
            // Two quotes outside quoted text stand for one literal quote.
            if (j < f.size() && f.at(j) == QLatin1Char('\'')) {
                literal += '\'';
                i = j + 1;
                continue;
            }
            QString quoted;
            for (; j < f.size(); ++j) {
                if (f.at(j) == QLatin1Char('\'')) {
                    // Inside quoted text, "''" adds one quote and does not close the quotation.
                    if (j + 1 < f.size() && f.at(j + 1) == QLatin1Char('\'')) {
                        quoted += QLatin1Char('\'');
                        ++j;
                        continue;
                    }
                    break;
                }
                quoted += f.at(j);
            }
            if (j >= f.size()) return false;  // an open quote: left to QLocale
            literal += quoted.toUtf8();
            i = j + 1;
            continue;
        }
        const int n = runLength(f, i);
        const char l = c.toLatin1();
        // "AP" or "ap" uses two characters and a lone "A" or "a" uses one. "A" gives width 2
        // (upper case) and "a" width 1.
        if ((c == QLatin1Char('A') || c == QLatin1Char('a'))) {
            const QChar p = c == QLatin1Char('A') ? QLatin1Char('P') : QLatin1Char('p');
            if (n != 1) return false;
            push(AmPm, c == QLatin1Char('A') ? 2 : 1);
            i += (i + 1 < f.size() && f.at(i + 1) == p) ? 2 : 1;
            continue;
        }
        Kind kind = Literal;
        switch (l) {
            case 'd':
            case 'M':
                if (n > 4) return false;
                // One or two letters give a number and three or four give the short or long name:
                // "MMM" becomes a MonthName field of width 3.
                push(l == 'd' ? (n > 2 ? DayName : Day) : (n > 2 ? MonthName : Month), n);
                i += n;
                continue;
            case 'H':
                kind = Hour24;
                break;
            case 'h':
                kind = Hour12;
                break;
            case 'm':
                kind = Minute;
                break;
            case 's':
                kind = Second;
                break;
            case 'y':
                // Only two- and four-digit years are written by hand.
                if (n != 2 && n != 4) return false;
                push(n == 2 ? Year2 : Year4, n);
                i += n;
                continue;
            default:
                // Any other letter (a zone, milliseconds, a name) is QLocale's.
                if (c.isLetter()) return false;
                // Characters other than letters are copied as they are, e.g. ":" or a space.
                literal += QString(c).toUtf8();
                ++i;
                continue;
        }
        // Hours, minutes and seconds take one or two letters.
        if (n > 2) return false;
        push(kind, n);
        i += n;
    }
    // Text after the last field becomes the closing Literal.
    if (!literal.isEmpty()) m_fields.append({Literal, 0, literal});
    // With AM/PM in the format, "h" is the hour of the half day.
    bool ampm = false;
    for (const Field& field : m_fields) ampm = ampm || field.kind == AmPm;
    // Without AM/PM, Hour12 fields turn into Hour24, so "h" at 15:00 writes 15.
    if (!ampm) {
        for (Field& field : m_fields)
            if (field.kind == Hour12) field.kind = Hour24;
    }
    return true;
}

// Writes one date and time field by field. It refuses, before writing anything, a year outside
// 1000 to 9999 or an invalid time.
bool DateTimeText::appendFields(QByteArray& out, const QDate& date, const QTime& time) const {
    int year = 0, month = 0, day = 0;
    date.getDate(&year, &month, &day);
    // Year4 writes year / 100 and year % 100 as two two-digit numbers, so 2024 gives "20" then
    // "24". A year outside four digits would not come out right.
    if (year < 1000 || year > 9999 || !time.isValid()) return false;
    const int hour = time.hour();
    for (const Field& f : m_fields) {
        switch (f.kind) {
            case Literal:
                out += f.literal;
                break;
            case Day:
                appendNumber(out, day, f.width);
                break;
            case DayName:
                // Width 3 picks the short names (index 0) and width 4 the long ones (index 1).
                out += m_dayNames[f.width - 3][date.dayOfWeek() - 1];
                break;
            case Month:
                appendNumber(out, month, f.width);
                break;
            case MonthName:
                out += m_monthNames[f.width - 3][month - 1];
                break;
            case Year2:
                appendNumber(out, year % 100, 2);
                break;
            case Year4:
                appendNumber(out, year / 100, 2);
                appendNumber(out, year % 100, 2);
                break;
            case Hour24:
                appendNumber(out, hour, f.width);
                break;
            case Hour12:
                // Hours 0 and 12 both write 12: 00:30 gives 12 with the AM text, and 13:00 gives
                // 1.
                appendNumber(out, hour % 12 == 0 ? 12 : hour % 12, f.width);
                break;
            case Minute:
                appendNumber(out, time.minute(), f.width);
                break;
            case Second:
                appendNumber(out, time.second(), f.width);
                break;
            case AmPm:
                // Hours 0 to 11 take the AM text and 12 to 23 the PM text.
                out += hour < 12 ? m_am[f.width - 1] : m_pm[f.width - 1];
                break;
        }
    }
    return true;
}

// Tries the hand-written fields first. On a refusal it cuts out anything they appended and appends
// the reference's text instead, so out gains one date's text either way.
void DateTimeText::appendUtf8(QByteArray& out, const QDateTime& wall) const {
    if (m_handWritten && wall.isValid()) {
        const int before = out.size();
        if (appendFields(out, wall.date(), wall.time())) return;
        out.truncate(before);
    }
    out += m_reference(wall).toUtf8();
}

QString DateTimeText::text(const QDateTime& wall) const {
    QByteArray out;
    appendUtf8(out, wall);
    return QString::fromUtf8(out);
}
