#pragma once
// An iOS or app version text as the list of its decimal numbers, ordered number by number.
#include <QList>
#include <QString>

class _IOSVersion {
public:
    // Every run of decimal digits in text, in order ("15.0 (19A346)" gives 15, 0, 19, 346).
    // A run too large for an int counts as 0.
    explicit _IOSVersion(const QString& text);

    // Negative when this version is lower than other, 0 when equal, positive when higher.
    // Numbers compare as numbers; a list that extends an equal prefix is the higher one
    // ("8.3.0" > "8.3").
    int compare(const _IOSVersion& other) const;

    // The numbers joined with ".".
    QString toString() const;

    const QList<int>& numbers() const { return m_numbers; }

private:
    QList<int> m_numbers;
};
