#pragma once
// A small streaming tokenizer for vCard text, used like an event-driven XML parser:
// create a parser, register a property handler and a data handler, feed bytes in one
// or more pieces. For each property line the property handler receives the name and
// the parameters, then the data handler the value (decoded from quoted-printable or
// base64 when the parameters ask for it) and an end mark (null, 0).
//
// It knows lines, folded lines, names, parameters, the ENCODING parameter and the two
// decodings; it does not interpret BEGIN, END, groups, character sets or value types
// and converts no character set.

struct CARD_Parser;

// name: zero-terminated property name (white space removed, group prefix kept).
// params: (name, value) pairs ending with a pair of nulls; a null value stands for a
// parameter written without "=". The pointers are valid during the call only.
typedef void (*CARD_PropHandler)(void* userData, const char* name, const char** params);

// Called once with the whole decoded value (when it is not empty), then once with (null, 0).
typedef void (*CARD_DataHandler)(void* userData, const char* data, int len);

// The argument is ignored (pass null). Returns null when memory is exhausted.
CARD_Parser* CARD_ParserCreate(const char* unused);
void CARD_ParserFree(CARD_Parser* parser);

void CARD_SetUserData(CARD_Parser* parser, void* data);
void* CARD_GetUserData(CARD_Parser* parser);
void CARD_SetPropHandler(CARD_Parser* parser, CARD_PropHandler handler);
void CARD_SetDataHandler(CARD_Parser* parser, CARD_DataHandler handler);

// Feeds len bytes; isFinal true on the last piece ends the last line. Returns non-zero
// on success, 0 when a byte failed (a parameter without a name, an empty parameter
// value, an invalid base64 group); the rest of the input is then not read.
int CARD_Parse(CARD_Parser* parser, const char* data, int len, int isFinal);

// "1.0".
const char* CARD_ParserVersion();
