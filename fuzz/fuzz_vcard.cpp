// Contact cards of a store's messages: the tokenizer fed whole and in pieces (the first
// input byte chooses the piece size), then the card parser and its property lookups.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "whatsapp/QVCardParser.h"
#include "whatsapp/vcard_tokenizer.h"

namespace {

// Adds one to the counter behind user for each byte of the property name and of every parameter
// string, so each one is read through to its terminator; a null params list adds nothing.
void onProperty(void* user, const char* name, const char** params) {
    auto* n = static_cast<size_t*>(user);
    for (const char* p = name; *p; ++p) ++*n;
    for (const char** q = params; q && *q; ++q)
        for (const char* p = *q; *p; ++p) ++*n;
}

// Adds each byte's unsigned value to the counter, so all len bytes handed over are read.
void onData(void* user, const char* data, int len) {
    auto* n = static_cast<size_t*>(user);
    for (int i = 0; i < len; ++i) *n += static_cast<unsigned char>(data[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // chunk ranges from 0 to 15. With 0 the whole text goes in one call marked final; any other
    // value feeds pieces of that size. For example, a first byte of 0x23 gives 35 % 16 = 3.
    const int chunk = data[0] % 16;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const int len = int(size - 1);

    size_t sink = 0;
    CARD_Parser* parser = CARD_ParserCreate(nullptr);
    if (!parser) return 0;
    CARD_SetUserData(parser, &sink);
    CARD_SetPropHandler(parser, onProperty);
    CARD_SetDataHandler(parser, onData);
    if (chunk == 0) {
        CARD_Parse(parser, text, len, 1);
    } else {
        // Every piece holds chunk bytes except the last, which takes the rest, and the piece that
        // reaches len carries the final flag. For example, len 7 with chunk 3 feeds pieces at 0, 3
        // and 6 of sizes 3, 3 and 1. A failed parse stops the feeding, and with len 0 nothing is
        // fed in this mode.
        for (int at = 0; at < len; at += chunk) {
            const int n = len - at < chunk ? len - at : chunk;
            if (!CARD_Parse(parser, text + at, n, at + n >= len)) break;
        }
    }
    CARD_ParserFree(parser);

    // The same bytes, without the chunk byte, go through the Qt-side parser; each card's
    // properties are mapped and every property rendered.
    const QList<QList<QVCardParser::_Property>> cards = QVCardParser::parse(QByteArray(text, len));
    for (const QList<QVCardParser::_Property>& card : cards) {
        const auto props = vCardPropertiesMap(card);
        for (const QVCardParser::_Property& p : card) {
            (void)p.toString();
            (void)p.values();
        }
        (void)props.size();
    }
    (void)QVCardParser::encodeQuoted(QByteArray(text, len), 76);
    (void)QVCardParser::encodeBase64(QByteArray(text, len), 76);
    return 0;
}
