// Emoji escaping: which units and pairs count as emoji, the codes handed to the callback and
// the order of the calls.
#include <QApplication>
#include <QtTest>

#include "common/emoji_replace.h"
#include "testutil.h"

using testutil::units;

namespace {

// Records every code and answers "<code>".
QString recordingCallback(void* ctx, QString code) {
    static_cast<QStringList*>(ctx)->append(code);
    return QStringLiteral("<%1>").arg(code);
}

// Answers a text that itself holds an emoji pair.
QString pairMakingCallback(void* ctx, QString code) {
    static_cast<QStringList*>(ctx)->append(code);
    return units({0xD83D, 0xDE00});
}

}  // namespace

class TestEmoji : public QObject {
    Q_OBJECT
private slots:
    void replace_data();
    void replace();
    void secondPassSeesFirstPassResults();
};

void TestEmoji::replace_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("codes");
    QTest::newRow("no emoji") << "plain text, (c) 2020"
                              << "plain text, (c) 2020" << QStringList();
    QTest::newRow("old phone private use") << units({'a', 0xE001, 'b'}) << "a<E001>b" << QStringList{"E001"};
    QTest::newRow("private use range ends")
        << units({0xE000, 0xE537, 0xE538}) << "<E000><E537>" + units({0xE538}) << QStringList{"E000", "E537"};
    QTest::newRow("listed symbols") << units({0x203C, 0x3030, 0x2B1C}) << "<203C><3030><2B1C>"
                                    << QStringList{"203C", "3030", "2B1C"};
    QTest::newRow("copyright sign is no emoji") << units({0x00A9}) << units({0x00A9}) << QStringList();
    QTest::newRow("unlisted symbol") << units({0x2600}) << units({0x2600}) << QStringList();
    QTest::newRow("grinning face") << units({'x', 0xD83D, 0xDE00, 'y'}) << "x<1F600>y"
                                   << QStringList{"1F600"};
    QTest::newRow("flag is two calls")
        << units({0xD83C, 0xDDE6, 0xD83C, 0xDDE8}) << "<1F1E6><1F1E8>" << QStringList{"1F1E6", "1F1E8"};
    QTest::newRow("other high surrogate stays")
        << units({0xD83E, 0xDD14}) << units({0xD83E, 0xDD14}) << QStringList();
    QTest::newRow("variation selector stays")
        << units({0x2611, 0xFE0F}) << "<2611>" + units({0xFE0F}) << QStringList{"2611"};
    QTest::newRow("singles first, then pairs")
        << units({0xD83D, 0xDE00, 0xE001, 0xD83D, 0xDE01, 0x2714}) << "<1F600><E001><1F601><2714>"
        << QStringList{"E001", "2714", "1F600", "1F601"};
    QTest::newRow("high unit at the end") << units({'a', 0xD83D}) << units({'a', 0xD83D}) << QStringList();
    QTest::newRow("high unit before a letter") << units({0xD83D, 'a'}) << "<D83D>" << QStringList{"D83D"};
}

void TestEmoji::replace() {
    QFETCH(QString, text);
    QFETCH(QString, result);
    QFETCH(QStringList, codes);
    QStringList seen;
    QCOMPARE(emoji_replace(text, &recordingCallback, &seen), result);
    QCOMPARE(seen, codes);
}

void TestEmoji::secondPassSeesFirstPassResults() {
    // A replacement of pass 1 is scanned by pass 2; one of pass 2 is not scanned again.
    QStringList seen;
    const QString out = emoji_replace(units({0xE001, 'x', 0xD83C, 0xDF4E}), &pairMakingCallback, &seen);
    QCOMPARE(seen, (QStringList{"E001", "1F600", "1F34E"}));
    QCOMPARE(out, units({0xD83D, 0xDE00, 'x', 0xD83D, 0xDE00}));
}

TLX_TEST_MAIN(TestEmoji)
#include "tst_emoji.moc"
