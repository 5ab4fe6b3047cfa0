/*
 * Parses a version text into its decimal numbers once, so that compare and toString work only on
 * that list.
 */
#include "itunes/IOSVersion.h"

#include <QRegExp>
#include <QStringList>

_IOSVersion::_IOSVersion(const QString& text) {
    // Each match is one digit run with an optional dot before it, and indexIn skips any other
    // characters, so "8.3b2" gives 8, 3, 2.
    QRegExp rx(QStringLiteral("\\.?(\\d+)"), Qt::CaseSensitive, QRegExp::RegExp);
    int pos = 0;
    while ((pos = rx.indexIn(text, pos)) != -1) {
        bool ok = false;
        const int n = rx.cap(1).toInt(&ok, 10);
        m_numbers.append(ok ? n : 0);
        pos += rx.matchedLength();
    }
}

int _IOSVersion::compare(const _IOSVersion& other) const {
    const int n = qMin(m_numbers.size(), other.m_numbers.size());
    for (int i = 0; i < n; ++i) {
        const int a = m_numbers.at(i);
        const int b = other.m_numbers.at(i);
        // Both are non-negative, so the difference cannot overflow.
        if (a != b) return a - b;
    }
    // This is reached only when the shorter list is a prefix of the longer: "8.3.0" against "8.3"
    // gives 3 - 2 = 1.
    return m_numbers.size() - other.m_numbers.size();
}

QString _IOSVersion::toString() const {
    QStringList parts;
    for (int n : m_numbers) parts.append(QString::number(n));
    return parts.join(QLatin1Char('.'));
}
