// The vCard tokenizer and the contact-card parser, encoders and writer.
#include <QApplication>
#include <QTextCodec>
#include <QtTest>

#include "testutil.h"
#include "whatsapp/QVCardParser.h"
#include "whatsapp/vcard_tokenizer.h"

namespace {

// Bytes as text: printable ASCII as is, everything else as \xHH.
QString show(const char* data, int len) {
    QString out;
    for (int i = 0; i < len; ++i) {
        // The cast to unsigned char makes bytes above 0x7F compare as 0x80 to 0xFF rather than as
        // negative values, and %02X prints them as two hex digits: 0xC3 becomes \xC3.
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // Backslash is left out of the printable range, so a real backslash shows as \x5C and
        // every backslash in the output starts an escape; the bytes a\b come out as a\x5Cb.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += QLatin1Char(char(c));
        else
            out += QString::asprintf("\\x%02X", c);
    }
    return out;
}

// Records the tokenizer's events as one line of text:
// P[name][param=value][param-without-value] D[value] E
struct Recorder {
    // One entry per handler call, in the order the tokenizer made the calls.
    QStringList events;

    // The params array holds name and value pointers in pairs and ends at a null name. A null
    // value marks a parameter written without '='. For example, X;CELL;A=1 records
    // P[X][CELL][A=1].
    static void prop(void* user, const char* name, const char** params) {
        QString e = QString("P[%1]").arg(show(name, int(strlen(name))));
        for (const char** p = params; p[0]; p += 2) {
            e += "[" + show(p[0], int(strlen(p[0])));
            if (p[1]) e += "=" + show(p[1], int(strlen(p[1])));
            e += "]";
        }
        static_cast<Recorder*>(user)->events << e;
    }
    static void data(void* user, const char* data, int len) {
        Recorder* r = static_cast<Recorder*>(user);
        // A null pointer with zero length is the tokenizer's end-of-value mark and is recorded as
        // E. Every other call becomes a D entry, so an empty value gives E alone.
        if (!data && len == 0)
            r->events << "E";
        else
            r->events << QString("D[%1]").arg(show(data, len));
    }
};

// Feeds input in pieces of chunk bytes (0: all at once) and returns the events;
// *ok is the result of the last CARD_Parse call made.
QString tokenize(const QByteArray& input, int chunk, bool* ok) {
    Recorder rec;
    CARD_Parser* p = CARD_ParserCreate(nullptr);
    CARD_SetUserData(p, &rec);
    CARD_SetPropHandler(p, Recorder::prop);
    CARD_SetDataHandler(p, Recorder::data);
    // res stays 1 only if no call is made, but both branches always make at least one call.
    int res = 1;
    if (chunk <= 0) {
        res = CARD_Parse(p, input.constData(), input.size(), 1);
    } else {
        int pos = 0;
        // A do-while loop is used so that empty input still gets one call, with zero bytes and the
        // final flag set. The loop stops at the first failing call, so *ok reports that call.
        do {
            const int n = qMin(chunk, input.size() - pos);
            // The final flag is set only on the piece that reaches the end. For 10 bytes in chunks
            // of 3, the pieces are 3, 3, 3 and 1, and only the fourth is final.
            res = CARD_Parse(p, input.constData() + pos, n, pos + n >= input.size());
            pos += n;
        } while (res && pos < input.size());
    }
    // The parser is freed before the events are returned. The events live in rec, not in the
    // parser.
    CARD_ParserFree(p);
    *ok = res != 0;
    // The events are joined with single spaces, so each row's expected value is one flat string
    // that QCOMPARE can show whole.
    return rec.events.join(' ');
}

// Builds a property directly, without the parser, so the value helpers and the writer can be
// tested on exact bytes.
QVCardParser::_Property makeProp(const QString& name, const QMap<QString, QString>& params,
                                 const QByteArray& value) {
    QVCardParser::_Property p;
    p.name = name;
    p.params = params;
    p.value = value;
    return p;
}

}  // namespace

// Each slot ending in _data fills a table whose rows are fetched with QFETCH in the slot of the
// same stem, and that slot runs once per row.
class TestVCard : public QObject {
    Q_OBJECT
private slots:
    void tokenizer_data();
    void tokenizer();
    void foldedPhotoIsOneValue();
    void arbitraryBytesAreSafe();
    void parse_data();
    void parse();
    void toStringCharsets();
    void values_data();
    void values();
    void encodeQuoted_data();
    void encodeQuoted();
    void encodeBase64_data();
    void encodeBase64();
    void vcard2BytesRoundTrip();
    void propertiesMapKeepsLast();
};

void TestVCard::tokenizer_data() {
    // Columns: the raw bytes, whether the last CARD_Parse call returned nonzero, and the expected
    // event line.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("events");

    // Without a final line break, the value and its end mark still come out, because the final
    // call flushes the pending line.
    QTest::newRow("no line break") << QByteArray("N:x") << true << "P[N] D[x] E";
    QTest::newRow("leading line feeds") << QByteArray("\n\n\nN:x") << true << "P[N] D[x] E";
    QTest::newRow("crlf card") << QByteArray("BEGIN:VCARD\r\nFN:John Doe\r\nEND:VCARD\r\n") << true
                               << "P[BEGIN] D[VCARD] E P[FN] D[John Doe] E P[END] D[VCARD] E";
    // Blanks around the group and the name are dropped, and the group stays joined to the name by
    // its dot.
    QTest::newRow("group prefix, white space in name")
        << QByteArray("item1 .TEL :1") << true << "P[item1.TEL] D[1] E";
    // Blanks and tabs right after the colon are skipped, but trailing ones are kept: "  \t x y "
    // gives "x y ".
    QTest::newRow("leading value blanks skipped") << QByteArray("N:  \t x y ") << true << "P[N] D[x y ] E";
    // An empty value sends no data call, only the end mark.
    QTest::newRow("empty value: only the end mark") << QByteArray("N:\nM:y") << true << "P[N] E P[M] D[y] E";
    // A line break followed by a blank or tab folds into one space, as the next rows show: "x\n
    // y" gives "x  y" and "x\n\ty" gives "x y". Here that space is then dropped as a leading
    // blank.
    QTest::newRow("fold: one space line") << QByteArray("N:\n x") << true << "P[N] D[x] E";
    QTest::newRow("fold: two spaces") << QByteArray("N:x\n  y") << true << "P[N] D[x  y] E";
    QTest::newRow("fold: tab") << QByteArray("N:x\n\ty") << true << "P[N] D[x y] E";
    QTest::newRow("params without values")
        << QByteArray("X;CELL;PREF:val") << true << "P[X][CELL][PREF] D[val] E";
    // A second semicolon right after the first becomes part of the parameter name, so ";;A=1"
    // gives a single parameter named ";A".
    QTest::newRow("empty parameter slot") << QByteArray("X;;A=1:v") << true << "P[X][;A=1] D[v] E";
    // The parameter section does not end at a line break. Only the next colon ends it, so the
    // value becomes 1FN and the next line is swallowed.
    QTest::newRow("parameters continue on next line")
        << QByteArray("X;A=1\nFN:John") << true << "P[X][A=1FN] D[John] E";
    // A backslash followed by a semicolon or a backslash yields that character. Before any other
    // character, the backslash is kept: "\x" stays \x5Cx.
    QTest::newRow("escaped semicolon in parameter")
        << QByteArray("X;A=1\\;2:v") << true << "P[X][A=1;2] D[v] E";
    QTest::newRow("escaped backslash in parameter")
        << QByteArray("X;A=1\\\\2:v") << true << "P[X][A=1\\x5C2] D[v] E";
    QTest::newRow("backslash first in parameter value")
        << QByteArray("X;A=\\x:v") << true << "P[X][A=\\x5Cx] D[v] E";
    // A line with no colon sends no events at all.
    QTest::newRow("line without colon dropped") << QByteArray("garbage\nN:x") << true << "P[N] D[x] E";
    QTest::newRow("leading colon: empty name") << QByteArray(":v") << true << "P[] D[v] E";
    // Quoted-printable is chosen by ENCODING=QUOTED-PRINTABLE or by a bare parameter, in any
    // letter case, and =XX is decoded with hex digits in either case: =C3=A9 gives the bytes C3
    // A9.
    QTest::newRow("quoted-printable") << QByteArray("N;ENCODING=QUOTED-PRINTABLE:caf=C3=A9") << true
                                      << "P[N][ENCODING=QUOTED-PRINTABLE] D[caf\\xC3\\xA9] E";
    QTest::newRow("bare quoted-printable, lower case hex")
        << QByteArray("N;quoted-printable:a=3db=20c") << true << "P[N][quoted-printable] D[a=b c] E";
    // A soft break "=\r\n" ends the value instead of joining lines, so "cd:1" is read as a new
    // property named cd.
    QTest::newRow("quoted-printable soft break ends value")
        << QByteArray("N;QUOTED-PRINTABLE:ab=\r\ncd:1") << true
        << "P[N][QUOTED-PRINTABLE] D[ab] E P[cd] D[1] E";
    // Base64 is chosen by ENCODING=b or by a bare BASE64 parameter. "QU" is one incomplete group
    // and decodes to the single byte A.
    QTest::newRow("base64 QU") << QByteArray("P;ENCODING=b:QU") << true << "P[P][ENCODING=b] D[A] E";
    QTest::newRow("base64 two groups")
        << QByteArray("P;BASE64:QUJDREVG") << true << "P[P][BASE64] D[ABCDEF] E";
    QTest::newRow("base64 value may hold blanks")
        << QByteArray("P;BASE64:QUJD REVG") << true << "P[P][BASE64] D[ABCDEF] E";
    // A leftover single character cannot form a byte and is dropped: QUJDR gives ABC.
    QTest::newRow("base64 leftover character dropped")
        << QByteArray("P;BASE64:QUJDR\nN:x") << true << "P[P][BASE64] D[ABC] E P[N] D[x] E";
    // ENCODING with no value chooses no decoding, so QU is passed on as plain text.
    QTest::newRow("encoding parameter without value")
        << QByteArray("P;ENCODING;X=1:QU") << true << "P[P][ENCODING][X=1] D[QU] E";
    // When two encodings are given, the later one decides: ENCODING=8BIT after BASE64 leaves the
    // value undecoded.
    QTest::newRow("later encoding wins")
        << QByteArray("P;BASE64;ENCODING=8BIT:QU") << true << "P[P][BASE64][ENCODING=8BIT] D[QU] E";
    // A blank line ends a base64 value, with LF and with CR LF line ends alike.
    QTest::newRow("base64, blank line, lf") << QByteArray("PHOTO;BASE64:\n QUJD\n REVG\n\nEND:VCARD\n")
                                            << true << "P[PHOTO][BASE64] D[ABCDEF] E P[END] D[VCARD] E";
    QTest::newRow("base64, blank line, crlf")
        << QByteArray("PHOTO;BASE64:\r\n QUJD\r\n REVG\r\n\r\nEND:VCARD\r\n") << true
        << "P[PHOTO][BASE64] D[ABCDEF] E P[END] D[VCARD] E";
    // A folded line holding one blank continues the value; a lone CR (or nothing) ends it.
    QTest::newRow("line of one blank continues value")
        << QByteArray("NOTE:abc\n \n x\nN:y") << true << "P[NOTE] D[abc  x] E P[N] D[y] E";
    QTest::newRow("line of one tab continues value, crlf")
        << QByteArray("NOTE:abc\r\n\t\r\n x\r\nN:y") << true << "P[NOTE] D[abc  x] E P[N] D[y] E";
    QTest::newRow("base64, line of one blank inside, crlf")
        << QByteArray("PHOTO;BASE64:\r\n QUJD\r\n \r\n REVG\r\n\r\nEND:VCARD\r\n") << true
        << "P[PHOTO][BASE64] D[ABCDEF] E P[END] D[VCARD] E";
    QTest::newRow("line of a lone CR ends value")
        << QByteArray("NOTE:abc\r\n\r\nN:y") << true << "P[NOTE] D[abc] E P[N] D[y] E";
    // A failure stops all output. Events from earlier lines are kept, but the failing line sends
    // no property event and later lines are never read.
    QTest::newRow("fail: parameter without name") << QByteArray("A:1\nX;:val\nN:y") << false << "P[A] D[1] E";
    // An empty parameter value fails before the property event, so nothing at all is recorded.
    QTest::newRow("fail: empty parameter value") << QByteArray("X;A=:v\nN:y") << false << "";
    QTest::newRow("fail: empty parameter value before ;") << QByteArray("X;A=;B:v") << false << "";
    // Here the property event has already been sent, so only the data and the end mark are
    // missing.
    QTest::newRow("fail: invalid base64") << QByteArray("P;BASE64:QU*A\nN:y") << false << "P[P][BASE64]";
}

void TestVCard::tokenizer() {
    QFETCH(QByteArray, input);
    QFETCH(bool, ok);
    QFETCH(QString, events);
    // The same text fed whole, byte by byte and in odd pieces gives the same events.
    for (int chunk : {0, 1, 2, 3, 7}) {
        bool res = false;
        const QString got = tokenize(input, chunk, &res);
        QCOMPARE(got, events);
        QCOMPARE(res, ok);
    }
}

void TestVCard::foldedPhotoIsOneValue() {
    QByteArray photo;
    // Since 7 shares no factor with 256, the first 256 bytes already cover every byte value, CR,
    // LF and ':' included.
    for (int i = 0; i < 6000; ++i) photo.append(char((i * 7 + i / 256) & 0xFF));
    const QByteArray b64 = photo.toBase64();
    QByteArray card = "BEGIN:VCARD\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:";
    // 6000 bytes give 8000 base64 characters, which makes 106 folded lines. Each line starts with
    // two blanks: the first is the fold, the second is a blank inside the base64 text, which is
    // skipped.
    for (int i = 0; i < b64.size(); i += 76) card += "\r\n  " + b64.mid(i, 76);
    card += "\r\n\r\nEND:VCARD\r\n";

    struct Collect {
        QList<QByteArray> values;
        static void data(void* user, const char* d, int len) {
            // The null end mark is ignored, so three entries mean the photo came as exactly one
            // data call, even when fed byte by byte.
            if (d) static_cast<Collect*>(user)->values << QByteArray(d, len);
        }
    } col;
    for (int chunk : {0, 1, 1000}) {
        col.values.clear();
        CARD_Parser* p = CARD_ParserCreate(nullptr);
        CARD_SetUserData(p, &col);
        QCOMPARE(CARD_GetUserData(p), static_cast<void*>(&col));
        CARD_SetPropHandler(p, [](void*, const char*, const char**) {});
        CARD_SetDataHandler(p, Collect::data);
        int res = 1;
        if (chunk == 0) {
            res = CARD_Parse(p, card.constData(), card.size(), 1);
        } else {
            // Unlike tokenize(), every piece here is sent as non-final, and the end is signalled
            // by a separate empty call with a null pointer.
            for (int pos = 0; pos < card.size() && res; pos += chunk)
                res = CARD_Parse(p, card.constData() + pos, qMin(chunk, card.size() - pos), 0);
            // The closing call is made only if no piece failed.
            if (res) res = CARD_Parse(p, nullptr, 0, 1);
        }
        CARD_ParserFree(p);
        QVERIFY(res);
        QCOMPARE(col.values.size(), 3);  // VCARD, the photo in one call, VCARD
        QCOMPARE(col.values[1], photo);
    }
    // Through the parser as well.
    const auto cards = QVCardParser::parse(card);
    QCOMPARE(cards.size(), 1);
    QCOMPARE(cards[0].size(), 1);
    QCOMPARE(cards[0][0].value, photo);
}

void TestVCard::arbitraryBytesAreSafe() {
    // Pseudo-random bytes, biased toward the characters the tokenizer reacts to.
    const char special[] = ":;=\\\r\n \tBEGINENDQUOTED-PRINTABLEBASE64";
    quint32 seed = 12345;
    // A fixed seed and linear congruential step give the same 300 inputs on every run, each draw
    // in 0 to 32767.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 300; ++round) {
        QByteArray input;
        // Lengths run from 0 to 399.
        const int len = int(next() % 400);
        for (int i = 0; i < len; ++i)
            input.append(next() % 2 ? special[next() % (sizeof(special) - 1)] : char(next() & 0xFF));
        bool ok = false;
        // There are no expected events here. The checks are that whole and byte-wise feeding
        // agree, and that the parser and a handler-less tokenizer return on the same bytes.
        const QString whole = tokenize(input, 0, &ok);
        bool ok1 = false;
        QCOMPARE(tokenize(input, 1, &ok1), whole);
        QCOMPARE(ok1, ok);
        QVCardParser::parse(input);
        // No handlers at all.
        CARD_Parser* p = CARD_ParserCreate(nullptr);
        CARD_Parse(p, input.constData(), input.size(), 1);
        CARD_ParserFree(p);
    }
    QCOMPARE(QByteArray(CARD_ParserVersion()), QByteArray("1.0"));
}

void TestVCard::parse_data() {
    QTest::addColumn<QByteArray>("input");
    // Cards separated by "|", properties by " ", as name[param=value]=value.
    QTest::addColumn<QString>("cards");

    QTest::newRow("two cards") << QByteArray(
                                      "BEGIN:VCARD\nFN:A\nEND:VCARD\nBEGIN:VCARD\nFN:B\nTEL:1\nEND:VCARD\n")
                               << "FN=A|FN=B TEL=1";
    // Lines before BEGIN and after END belong to no card and are dropped.
    QTest::newRow("lines outside a card ignored")
        << QByteArray("VERSION:2.1\nBEGIN:VCARD\nFN:A\nEND:VCARD\nNOTE:x\n") << "FN=A";
    // BEGIN and END are matched case-sensitively, so lower-case lines open no card and FN:A is
    // lost.
    QTest::newRow("lower-case begin gives no card") << QByteArray("begin:vcard\nFN:A\nend:vcard\n") << "";
    QTest::newRow("grouped BEGIN is a property")
        << QByteArray("BEGIN:VCARD\nitem1.BEGIN:x\nEND:VCARD") << "item1.BEGIN=x";
    // Parameters are kept in a map, so a repeated name keeps its last value.
    QTest::newRow("repeated parameter: later wins")
        << QByteArray("BEGIN:VCARD\nTEL;type=CELL;type=pref:+1 555\nEND:VCARD") << "TEL[type=pref]=+1 555";
    // A parameter without a value is stored with an empty value. The output lists CHARSET before
    // PREF because the map iterates in key order.
    QTest::newRow("parameter without value before charset")
        << QByteArray("BEGIN:VCARD\nN;PREF;CHARSET=UTF-8:Doe;John\nEND:VCARD")
        << "N[CHARSET=UTF-8][PREF=]=Doe;John";
    // A second BEGIN closes the open card and starts another.
    QTest::newRow("BEGIN without END starts a new card")
        << QByteArray("BEGIN:VCARD\nFN:A\nBEGIN:VCARD\nFN:B\nEND:VCARD") << "FN=A|FN=B";
    // After a tokenizer failure, the card is still returned with the properties before it. The
    // failing property is kept with an empty value, and TEL and END are never seen.
    QTest::newRow("malformed line keeps what came before")
        << QByteArray("BEGIN:VCARD\nFN:A\nPHOTO;BASE64:QU*A\nTEL:1\nEND:VCARD") << "FN=A PHOTO[BASE64=]=";
    QTest::newRow("base64 photo decoded")
        << QByteArray("BEGIN:VCARD\r\nPHOTO;ENCODING=BASE64:QUJD\r\n\r\nEND:VCARD\r\n")
        << "PHOTO[ENCODING=BASE64]=ABC";
}

void TestVCard::parse() {
    QFETCH(QByteArray, input);
    QFETCH(QString, cards);
    QStringList got;
    for (const auto& card : QVCardParser::parse(input)) {
        QStringList props;
        for (const auto& p : card) {
            QString s = p.name;
            for (auto it = p.params.constBegin(); it != p.params.constEnd(); ++it)
                s += QString("[%1=%2]").arg(it.key(), it.value());
            // Values are shown as Latin-1 so each byte maps to one character and decoded bytes can
            // be compared exactly.
            props << s + "=" + QString::fromLatin1(p.value);
        }
        got << props.join(' ');
    }
    QCOMPARE(got.join('|'), cards);
}

// toString() picks the codec named by the CHARSET parameter. Known aliases match in any letter
// case. An unknown name, or a key not spelled exactly CHARSET, falls back to the local 8-bit
// codec.
void TestVCard::toStringCharsets() {
    const QByteArray utf8 = "Jos\xc3\xa9";
    QVCardParser::_Property p = makeProp("FN", {{"CHARSET", "UTF-8"}}, utf8);
    // The bytes Jos C3 A9 give "José" as UTF-8, but "JosÃ©" as Latin-1 on the next check.
    QCOMPARE(p.toString(), QString::fromUtf8(utf8));
    p.params["CHARSET"] = "iso-8859-1";  // alias, any letter case
    QCOMPARE(p.toString(), QString::fromLatin1(utf8));
    p.params["CHARSET"] = "no-such-charset";
    QCOMPARE(p.toString(), QString::fromLocal8Bit(utf8));
    p.params.clear();
    p.params["charset"] = "iso-8859-1";  // the parameter name is matched exactly
    QCOMPARE(p.toString(), QString::fromLocal8Bit(utf8));
}

// values() splits on unescaped semicolons, and a backslash makes the next character literal.
void TestVCard::values_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("components");
    QTest::newRow("empty component kept") << QByteArray("a;;b") << QStringList{"a", "", "b"};
    // A trailing separator adds no empty component, while leading and inner ones do.
    QTest::newRow("trailing separator adds nothing") << QByteArray("a;") << QStringList{"a"};
    QTest::newRow("leading separator") << QByteArray(";a") << QStringList{"", "a"};
    // An empty value gives an empty list, not a list holding one empty string.
    QTest::newRow("empty") << QByteArray() << QStringList{};
    QTest::newRow("escaped separator") << QByteArray("a\\;b;c") << QStringList{"a;b", "c"};
    // Backslash-n is not a line break here. It just yields the letter n.
    QTest::newRow("backslash n is a letter") << QByteArray("a\\nb") << QStringList{"anb"};
    QTest::newRow("trailing backslash") << QByteArray("a\\") << QStringList{"a"};
}

void TestVCard::values() {
    QFETCH(QByteArray, value);
    QFETCH(QStringList, components);
    QCOMPARE(makeProp("N", {}, value).values(), components);
}

void TestVCard::encodeQuoted_data() {
    // Width 0 means no line breaks. Otherwise these rows show each line holds at most width − 3
    // encoded characters, leaving room for "=" and CR LF, and continuation lines start with a
    // blank.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("space") << QByteArray("a b") << 0 << QByteArray("a=20b");
    // '=', tab, CR, LF, DEL and bytes above 0x7F are encoded, while '~' stays as is.
    QTest::newRow("specials") << QByteArray("=\t\r\n~\x7f\xc3") << 0 << QByteArray("=3D=09=0D=0A~=7F=C3");
    // With width 6, three characters fit per line: abc, def, gh.
    QTest::newRow("soft breaks") << QByteArray("abcdefgh") << 6 << QByteArray("abc=\r\n def=\r\n gh");
    // An encoded byte is never split: with width 7, "a=3D" fills the four places, so b moves to
    // the next line.
    QTest::newRow("encoded byte counts three") << QByteArray("a=b") << 7 << QByteArray("a=3D=\r\n b");
    QTest::newRow("empty") << QByteArray() << 76 << QByteArray();
}

void TestVCard::encodeQuoted() {
    QFETCH(QByteArray, data);
    QFETCH(int, width);
    QFETCH(QByteArray, encoded);
    QCOMPARE(QVCardParser::encodeQuoted(data, width), encoded);
}

void TestVCard::encodeBase64_data() {
    // pieces lists the length of each base64 line. 100 bytes give 136 characters, which is 76 plus
    // 60. 57 bytes give exactly 76, so one line with no break. 6 bytes give 8 characters, which is
    // 3, 3 and 2 at width 3.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("width");
    QTest::addColumn<QList<int>>("pieces");
    QTest::newRow("100 bytes, 76") << 100 << 76 << QList<int>{76, 60};
    QTest::newRow("exact multiple") << 57 << 76 << QList<int>{76};
    QTest::newRow("narrow") << 6 << 3 << QList<int>{3, 3, 2};
    QTest::newRow("empty") << 0 << 76 << QList<int>{};
}

void TestVCard::encodeBase64() {
    QFETCH(int, size);
    QFETCH(int, width);
    QFETCH(QList<int>, pieces);
    QByteArray data;
    // i * 37 spreads the bytes over many values, so the base64 text is not made of one repeated
    // character.
    for (int i = 0; i < size; ++i) data.append(char(i * 37));
    const QByteArray enc = QVCardParser::encodeBase64(data, width);
    // Lines are joined by "\r\n ". Splitting on LF leaves a trailing CR on every line but the
    // last, and a leading blank on every line but the first.
    const QList<QByteArray> parts = enc.isEmpty() ? QList<QByteArray>() : enc.split('\n');
    QCOMPARE(parts.size(), pieces.size());
    for (int i = 0; i < parts.size(); ++i) {
        QByteArray part = parts[i];
        if (i > 0) {
            QVERIFY(part.startsWith(' '));
            part.remove(0, 1);
        }
        if (i + 1 < parts.size()) {
            QVERIFY(part.endsWith('\r'));
            part.chop(1);
        }
        QCOMPARE(part.size(), pieces[i]);
    }
    // Removing every fold gives back plain base64 that decodes to the input.
    QCOMPARE(QByteArray::fromBase64(QByteArray(enc).replace("\r\n ", "")), data);
}

void TestVCard::vcard2BytesRoundTrip() {
    QList<QVCardParser::_Property> card;
    card << makeProp("FN", {}, "Jos\xe9") << makeProp("TEL", {{"TYPE", "CELL"}, {"PREF", ""}}, "+1 555")
         << makeProp(QString::fromUtf8("N\xc3\xa9\xe2\x82\xac"), {}, "x");
    // The writer adds BEGIN and END, ends lines with CR LF, and writes parameters in key order
    // with '=' even when empty (PREF=). Value bytes go out unchanged. The name is written as
    // Latin-1, so "Né€" becomes N, E9, '?'.
    QCOMPARE(QVCardParser::vcard2Bytes(card),
             QByteArray("BEGIN:VCARD\r\nFN:Jos\xe9\r\nTEL;PREF=;TYPE=CELL:+1 555\r\n"
                        "N\xe9?:x\r\nEND:VCARD\r\n"));

    // An encoded photo written by the writer comes back whole.
    QByteArray photo;
    for (int i = 0; i < 300; ++i) photo.append(char(255 - i));
    QList<QVCardParser::_Property> withPhoto;
    // The writer is given values that are already encoded, and parse() decodes them back to the
    // raw bytes.
    withPhoto << makeProp("PHOTO", {{"ENCODING", "BASE64"}}, QVCardParser::encodeBase64(photo, 76))
              << makeProp("NOTE", {{"ENCODING", "QUOTED-PRINTABLE"}}, QVCardParser::encodeQuoted("a=b c", 0));
    const auto cards = QVCardParser::parse(QVCardParser::vcard2Bytes(withPhoto));
    QCOMPARE(cards.size(), 1);
    QCOMPARE(cards[0].size(), 2);
    QCOMPARE(cards[0][0].value, photo);
    QCOMPARE(cards[0][1].value, QByteArray("a=b c"));
}

void TestVCard::propertiesMapKeepsLast() {
    // TEL and item1.TEL are different keys because the group stays part of the name.
    const auto cards = QVCardParser::parse("BEGIN:VCARD\nTEL:1\nitem1.TEL:2\nTEL:3\nEND:VCARD");
    QCOMPARE(cards.size(), 1);
    // The map points into the card list itself, and a later property with the same name replaces
    // the earlier one: TEL maps to the third entry, with value 3.
    const auto map = vCardPropertiesMap(cards[0]);
    QCOMPARE(map.keys(), (QList<QString>{"TEL", "item1.TEL"}));
    QCOMPARE(map["TEL"]->value, QByteArray("3"));
    QCOMPARE(map["TEL"], &cards[0][2]);
    QCOMPARE(map["item1.TEL"]->value, QByteArray("2"));
}

TLX_TEST_MAIN(TestVCard)
#include "tst_vcard.moc"
