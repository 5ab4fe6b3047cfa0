// Emoji escaping: which sequences, units and pairs count as emoji, the codes handed to the
// callback and the order of the calls. The sequences are those of the colour emoji font the
// build draws its pictures from (fonts-noto-color-emoji).
#include <QApplication>
#include <QtTest>

#include "common/emoji_replace.h"
#include "testutil.h"

using testutil::units;

namespace {

// Records every code and answers "<code>".
QString recordingCallback(void* ctx, QString code) {
    // ctx must point to a QStringList; codes pile up in call order, which the tests compare, and
    // the angle brackets show in the result exactly which units were replaced.
    static_cast<QStringList*>(ctx)->append(code);
    return QStringLiteral("<%1>").arg(code);
}

// Answers a text that itself holds an emoji pair.
QString pairMakingCallback(void* ctx, QString code) {
    static_cast<QStringList*>(ctx)->append(code);
    // The answer is the pair D83D DE00 whatever the code, so a test can tell whether a later scan
    // looks at text an earlier scan produced: if it does, 1F600 turns up among the recorded codes.
    return units({0xD83D, 0xDE00});
}

// The single units and pairs as the regular expressions of the matchers define them: the
// plain rule the scans of emoji_replace must follow.
QString recordingRx(void* ctx, QRegExp& rx) {
    const QString cap = rx.cap(1);
    // The code is the first unit unless a low surrogate follows it: D83D DE00 combine into
    // 0x1F600, while D83D followed by 'a' stays 0xD83D, as the row "high unit before a letter"
    // expects.
    uint code = cap.at(0).unicode();
    if (cap.size() == 2 && cap.at(1).isLowSurrogate()) code = QChar::surrogateToUcs4(cap.at(0), cap.at(1));
    // ctx is the pair built in regexReplace, so the model hands the callback under test its own
    // list and the same code strings emoji_replace is expected to pass.
    auto* calls = static_cast<QPair<emoji_callback, QStringList*>*>(ctx);
    // Upper-case hex without padding: 0x1F600 gives "1F600", 0x203C gives "203C".
    return calls->first(calls->second, QString::number(code, 16).toUpper());
}

QString regexReplace(const QString& text, emoji_callback cb, QStringList* seen) {
    // One unit from the private use block E000 to E537 or from the listed symbols; E538 and 2600
    // fall outside, matching the rows that leave them alone.
    const QRegExp single(
        QStringLiteral("([\\xe000-\\xe537\\x203C\\x2049\\x2139\\x2194\\x2195\\x21A9\\x21AA\\x231A\\x231B"
                       "\\x23EB\\x23EC\\x23F0\\x23F3\\x24C2\\x25AA\\x25AB\\x25FB\\x25FC\\x25FD\\x25FE"
                       "\\x2611\\x267B\\x2693\\x26AA\\x26AB\\x26C5\\x26D4\\x2705\\x2709\\x270F\\x2712"
                       "\\x2714\\x2744\\x2747\\x274E\\x2795\\x2796\\x2797\\x27B0\\x2934\\x2935"
                       "\\x2B1B\\x2B1C\\x3030])"),
        Qt::CaseSensitive);
    // A high surrogate D83C or D83D with the unit after it; D83E is not in the class, and a high
    // surrogate at the very end has nothing to pair with, so both stay.
    const QRegExp pair(QStringLiteral("([\\xD83C\\xD83D].)"), Qt::CaseSensitive);
    QPair<emoji_callback, QStringList*> calls(cb, seen);
    // Singles are replaced first over the whole text, then pairs over that result, so a pair made
    // by a single's replacement is seen by the second pass.
    return rx_replace(rx_replace(text, single, &recordingRx, &calls), pair, &recordingRx, &calls);
}

}  // namespace

class TestEmoji : public QObject {
    Q_OBJECT
private slots:
    void replace_data();
    void replace();
    void secondPassSeesFirstPassResults();
    void scansMatchTheRegularExpressions();
};

void TestEmoji::replace_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("codes");
    QTest::newRow("no emoji") << "plain text, (c) 2020"
                              << "plain text, (c) 2020" << QStringList();
    QTest::newRow("old phone private use") << units({'a', 0xE001, 'b'}) << "a<E001>b" << QStringList{"E001"};
    // E537 is the last unit of the range and E538 the first outside it.
    QTest::newRow("private use range ends")
        << units({0xE000, 0xE537, 0xE538}) << "<E000><E537>" + units({0xE538}) << QStringList{"E000", "E537"};
    QTest::newRow("listed symbols") << units({0x203C, 0x3030, 0x2B1C}) << "<203C><3030><2B1C>"
                                    << QStringList{"203C", "3030", "2B1C"};
    // U+00A9 is not in the single class, so it is neither replaced nor recorded.
    QTest::newRow("copyright sign is no emoji") << units({0x00A9}) << units({0x00A9}) << QStringList();
    QTest::newRow("unlisted symbol") << units({0x2600}) << units({0x2600}) << QStringList();
    QTest::newRow("grinning face") << units({'x', 0xD83D, 0xDE00, 'y'}) << "x<1F600>y"
                                   << QStringList{"1F600"};
    QTest::newRow("other high surrogate stays")
        << units({0xD83E, 0xDD14}) << units({0xD83E, 0xDD14}) << QStringList();
    // FE0F after a single is not part of the match and survives right after the replacement.
    QTest::newRow("variation selector stays")
        << units({0x2611, 0xFE0F}) << "<2611>" + units({0xFE0F}) << QStringList{"2611"};
    // The recorded order shows the single scan runs across the whole text before the pair scan
    // starts: E001 and 2714 come before 1F600 and 1F601 although the text begins with a pair.
    QTest::newRow("singles first, then pairs")
        << units({0xD83D, 0xDE00, 0xE001, 0xD83D, 0xDE01, 0x2714}) << "<1F600><E001><1F601><2714>"
        << QStringList{"E001", "2714", "1F600", "1F601"};
    // Sequences the colour font draws as one picture, the longest first; U+FE0F inside one
    // belongs to it, one after it stays.
    QTest::newRow("skin tone, family, flag, keycap")
        << QString::fromUtf8(
               u8"\U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 "
               u8"\U0001F1E9\U0001F1EA 1\uFE0F\u20E3")
        << "<1F44D-1F3FD> <1F468-200D-1F469-200D-1F467> <1F1E9-1F1EA> <31-20E3>"
        << QStringList{"1F44D-1F3FD", "1F468-200D-1F469-200D-1F467", "1F1E9-1F1EA", "31-20E3"};
    // The four-person family and its three-person start are both sequences; the match takes the
    // longer one, leaving only the x.
    QTest::newRow("longest family wins")
        << QString::fromUtf8(u8"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466x")
        << "<1F468-200D-1F469-200D-1F467-200D-1F466>x"
        << QStringList{"1F468-200D-1F469-200D-1F467-200D-1F466"};
    // The FE0F within the sequence is dropped from its code, while the one after the sequence
    // stays as text.
    QTest::newRow("selector inside joins, one after stays")
        << QString::fromUtf8(u8"\u2764\uFE0F\u200D\U0001F525\uFE0F")
        << QString::fromUtf8(u8"<2764-200D-1F525>\uFE0F") << QStringList{"2764-200D-1F525"};
    QTest::newRow("tag flag")
        << QString::fromUtf8(u8"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F")
        << "<1F3F4-E0067-E0062-E0065-E006E-E0067-E007F>"
        << QStringList{"1F3F4-E0067-E0062-E0065-E006E-E0067-E007F"};
    QTest::newRow("sequences, then singles, then pairs")
        << QString::fromUtf8(u8"\U0001F600\U0001F1E9\U0001F1EA\u2714\U0001F44D\U0001F3FD")
        << "<1F600><1F1E9-1F1EA><2714><1F44D-1F3FD>"
        << QStringList{"1F1E9-1F1EA", "1F44D-1F3FD", "2714", "1F600"};
    // The two pairs together are no sequence of the font, so each pair goes through the pair scan
    // on its own.
    QTest::newRow("flag the font lacks: its parts")
        << units({0xD83C, 0xDDE6, 0xD83C, 0xDDE6}) << "<1F1E6><1F1E6>" << QStringList{"1F1E6", "1F1E6"};
    // Joined by 200D, the two faces are no known sequence; they are replaced one by one and the
    // joiner stays between them.
    QTest::newRow("joined pair the font lacks: its parts")
        << QString::fromUtf8(u8"\U0001F600\u200D\U0001F600") << QString::fromUtf8(u8"<1F600>\u200D<1F600>")
        << QStringList{"1F600", "1F600"};
    QTest::newRow("digit without keycap mark")
        << QString("1\xEF\xB8\x8F 2") << QString("1\xEF\xB8\x8F 2") << QStringList();
    // A lone high surrogate with nothing after it matches no rule and is kept.
    QTest::newRow("high unit at the end") << units({'a', 0xD83D}) << units({'a', 0xD83D}) << QStringList();
    // D83D with a letter still matches the pair rule, and the whole two-unit match, letter
    // included, becomes one code.
    QTest::newRow("high unit before a letter") << units({0xD83D, 'a'}) << "<D83D>" << QStringList{"D83D"};
}

void TestEmoji::replace() {
    QFETCH(QString, text);
    QFETCH(QString, result);
    QFETCH(QStringList, codes);
    QStringList seen;
    QCOMPARE(emoji_replace(text, &recordingCallback, &seen), result);
    // The codes must come in the expected order, not only as the same set.
    QCOMPARE(seen, codes);
}

void TestEmoji::secondPassSeesFirstPassResults() {
    // A replacement of pass 1 is scanned by pass 2; one of pass 2 is not scanned again.
    QStringList seen;
    // Pass 1 replaces E001 with a new pair; pass 2 then meets that pair and the original D83C
    // DF4E, and its own answers are left as they are, so the output holds two copies of the new
    // pair around the x.
    const QString out = emoji_replace(units({0xE001, 'x', 0xD83C, 0xDF4E}), &pairMakingCallback, &seen);
    QCOMPARE(seen, (QStringList{"E001", "1F600", "1F34E"}));
    QCOMPARE(out, units({0xD83D, 0xDE00, 'x', 0xD83D, 0xDE00}));
}

void TestEmoji::scansMatchTheRegularExpressions() {
    // Texts of units around the edges of the single ranges, pair starts before every kind
    // of unit, line breaks, lone surrogates and selectors; none of them starts a sequence.
    const QVector<ushort> alphabet{'a',    '\n',   0xDFFF, 0xE000, 0xE001, 0xE537, 0xE538, 0x203B,
                                   0x203C, 0x2714, 0x2715, 0x3030, 0x3031, 0x2B1C, 0x2600, 0xD83C,
                                   0xD83D, 0xD83E, 0xDE00, 0xDC00, 0xFE0F, 0x00E9};
    // Fixed seed: every run checks the same 3000 texts per callback, so a failure can be
    // reproduced.
    QRandomGenerator random(31);
    // With pairMakingCallback, pass-1 answers contain pairs, so the random texts also check that
    // pass 2 sees them as the regex model does.
    for (const emoji_callback cb : {&recordingCallback, &pairMakingCallback}) {
        for (int round = 0; round < 3000; ++round) {
            QString text;
            // Lengths from 1 to 12 units, since bounded(12) yields 0 to 11.
            const int length = 1 + random.bounded(12);
            for (int i = 0; i < length; ++i) text += QChar(alphabet[random.bounded(alphabet.size())]);
            QStringList seen, expectedSeen;
            const QString out = emoji_replace(text, cb, &seen);
            const QString expected = regexReplace(text, cb, &expectedSeen);
            QVERIFY2(out == expected && seen == expectedSeen,
                     qPrintable(QStringLiteral("round %1: %2").arg(round).arg(seen.join(','))));
            // Sequence codes join their parts with '-'; none here confirms the sequence scan found
            // nothing, so the two-regex model is the whole expectation.
            for (const QString& code : seen) QVERIFY(!code.contains(QLatin1Char('-')));
        }
    }
}

TLX_TEST_MAIN(TestEmoji)
#include "tst_emoji.moc"
