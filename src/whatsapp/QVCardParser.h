#pragma once
// Contact cards: vCard text parsed into cards of properties, with the encoders and the
// card writer that go with it.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QVCardParser {
public:
    // One property line of a card.
    struct _Property {
        QString name;                   // as written, group prefix included (Latin-1)
        QMap<QString, QString> params;  // parameter name -> value ("" when written without "=")
        QByteArray value;               // decoded when the line asked for it; no charset conversion

        ~_Property();

        // The value as text, decoded with the codec named by the CHARSET parameter,
        // else with the local 8-bit encoding.
        QString toString() const;
        // The components of a structured value (";"-separated, backslash escapes).
        QStringList values() const;
    };

    QVCardParser();

    // One card per BEGIN line; after malformed text, what was built before the fault.
    static QList<QList<_Property> > parse(QByteArray data);

    // Quoted-printable; lineWidth 0 gives one unbroken line.
    static QByteArray encodeQuoted(const QByteArray& data, int lineWidth);
    // Base64 cut into pieces of lineWidth characters joined by CR LF space.
    static QByteArray encodeBase64(const QByteArray& data, int lineWidth);
    // The card as vCard text; values are written as they are.
    static QByteArray vcard2Bytes(const QList<_Property>& card);
};

// For every property name of the card, its last property. The pointers refer into card.
QMap<QString, const QVCardParser::_Property*> vCardPropertiesMap(const QList<QVCardParser::_Property>& card);
