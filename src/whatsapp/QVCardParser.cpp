/*
 * Reads vCard text into cards of properties through a callback tokenizer, and writes cards back
 * with quoted-printable and base64 helpers. parse hands the tokenizer a ParseContext whose indices
 * track where the callbacks store what arrives: BEGIN opens a card, every other name appends a
 * property, data fills the latest property's value, and END closes the card. A property decodes
 * its bytes with its CHARSET parameter and splits into values at unescaped semicolons.
 */
#include "whatsapp/QVCardParser.h"

#include <QTextCodec>

#include <memory>

#include "whatsapp/vcard_tokenizer.h"

namespace {

// Frees the tokenizer through its own free function when the unique_ptr goes out of scope.
struct ParserFree {
    void operator()(CARD_Parser* p) const { CARD_ParserFree(p); }
};
typedef std::unique_ptr<CARD_Parser, ParserFree> ParserPtr;

struct ParseContext {
    QList<QList<QVCardParser::_Property> > result;
    int card = -1;      // index of the current card in result
    int property = -1;  // index of the current property in that card
};

// params is a null-terminated list of name and value pairs; a null value becomes an empty string.
void onProperty(void* userData, const char* name, const char** params) {
    ParseContext* ctx = static_cast<ParseContext*>(userData);
    if (qstrcmp(name, "BEGIN") == 0) {
        ctx->result.append(QList<QVCardParser::_Property>());
        ctx->card = ctx->result.size() - 1;
        ctx->property = -1;
        return;
    }
    if (qstrcmp(name, "END") == 0) {
        ctx->card = -1;
        ctx->property = -1;
        return;
    }
    // Properties outside a BEGIN and END pair are dropped.
    if (ctx->card < 0) return;
    QVCardParser::_Property prop;
    prop.name = QString::fromLatin1(name);
    for (const char** p = params; p && p[0]; p += 2)
        prop.params.insert(QString::fromLatin1(p[0]), p[1] ? QString::fromLatin1(p[1]) : QString(""));
    QList<QVCardParser::_Property>& card = ctx->result[ctx->card];
    card.append(prop);
    ctx->property = card.size() - 1;
}

void onData(void* userData, const char* data, int len) {
    ParseContext* ctx = static_cast<ParseContext*>(userData);
    // Empty data, or data with no current property, is ignored; a later chunk for the same
    // property replaces the earlier one.
    if (len <= 0 || !data || ctx->card < 0 || ctx->property < 0) return;
    ctx->result[ctx->card][ctx->property].value = QByteArray(data, len);
}

}  // namespace

QVCardParser::_Property::~_Property() = default;

QString QVCardParser::_Property::toString() const {
    const auto it = params.constFind(QStringLiteral("CHARSET"));
    if (it != params.constEnd()) {
        // An unknown charset name falls through to the local 8-bit decoding below.
        if (QTextCodec* codec = QTextCodec::codecForName(it.value().toLatin1()))
            return codec->toUnicode(value);
    }
    return QString::fromLocal8Bit(value);
}

QStringList QVCardParser::_Property::values() const {
    const QString text = toString();
    QStringList out;
    QString cur;
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch == QLatin1Char('\\')) {
            // A backslash keeps the next character literally, so "a\;b;c" gives "a;b" and "c"; a
            // lone trailing backslash is dropped.
            if (++i < text.size()) cur.append(text.at(i));
        } else if (ch == QLatin1Char(';')) {
            out.append(cur);
            cur.clear();
        } else {
            cur.append(ch);
        }
    }
    // A trailing empty value is not added: "a;b;" gives two values, and an empty text gives none.
    if (!cur.isEmpty()) out.append(cur);
    return out;
}

QVCardParser::QVCardParser() {}

QList<QList<QVCardParser::_Property> > QVCardParser::parse(QByteArray data) {
    ParseContext ctx;
    ParserPtr parser(CARD_ParserCreate(nullptr));
    if (!parser) return ctx.result;
    CARD_SetUserData(parser.get(), &ctx);
    CARD_SetPropHandler(parser.get(), onProperty);
    CARD_SetDataHandler(parser.get(), onData);
    // A failure leaves the cards built up to the failing byte.
    CARD_Parse(parser.get(), data.constData(), data.size(), 1);
    return ctx.result;
}

QByteArray QVCardParser::encodeQuoted(const QByteArray& data, int lineWidth) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(data.size() * 3);
    int column = 0;
    for (const char ch : data) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Escapes '=', control bytes, space and bytes above 126 as '=' plus two hex digits, so a
        // space becomes =20.
        if (c == '=' || c < 33 || c > 126) {
            out.append('=');
            out.append(kHex[c >> 4]);
            out.append(kHex[c & 0x0F]);
            column += 3;
        } else {
            out.append(ch);
            column += 1;
        }
        // A soft break of '=', CRLF and a space follows once the column reaches lineWidth - 3;
        // with 76 that happens at column 73 or more, and a lineWidth of 0 never breaks.
        if (lineWidth != 0 && column >= lineWidth - 3) {
            out.append("=\r\n ");
            column = 0;
        }
    }
    return out;
}

QByteArray QVCardParser::encodeBase64(const QByteArray& data, int lineWidth) {
    const QByteArray b64 = data.toBase64();
    // A lineWidth below 1 keeps the base64 on one line.
    if (lineWidth < 1) return b64;
    QByteArray out;
    // Each line after the first is preceded by CRLF and a folding space; the reserve allows for
    // one such three-byte break per line.
    out.reserve(b64.size() + (b64.size() / lineWidth + 1) * 3);
    for (int i = 0; i < b64.size(); i += lineWidth) {
        if (i > 0) out.append("\r\n ");
        out.append(b64.mid(i, lineWidth));
    }
    return out;
}

// Values are written as stored, with no re-encoding; parameters follow the name in the map's key
// order.
QByteArray QVCardParser::vcard2Bytes(const QList<_Property>& card) {
    QByteArray out("BEGIN:VCARD\r\n");
    for (const _Property& prop : card) {
        out.append(prop.name.toLatin1());
        for (auto it = prop.params.constBegin(); it != prop.params.constEnd(); ++it)
            out.append(QString(";%1=%2").arg(it.key(), it.value()).toLatin1());
        out.append(':');
        out.append(prop.value);
        out.append("\r\n");
    }
    out.append("END:VCARD\r\n");
    return out;
}

// One entry per name, so for a repeated name the last property in the card wins; the pointers
// point into card and stay valid only while it lives unchanged.
QMap<QString, const QVCardParser::_Property*> vCardPropertiesMap(const QList<QVCardParser::_Property>& card) {
    QMap<QString, const QVCardParser::_Property*> map;
    for (const QVCardParser::_Property& prop : card) map.insert(prop.name, &prop);
    return map;
}
