// Decomposed file names: the 950-entry table, its deliberate departures from the canonical
// decomposition, the conversion both ways, and a safe first use from several threads.
#include <QApplication>
#include <QtTest>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/utf8mac.h"
#include "testutil.h"

using testutil::units;

namespace {

// Each entry pairs one table key with the exact UTF-16 units the conversion must produce for it;
// every unit here lies in the Basic Multilingual Plane, so ushort holds any of them.
struct Expected {
    ushort key;
    std::vector<ushort> units;
};

// Entries whose form differs from the canonical decomposition (Greek tonos with U+030D,
// ypogegrammeni right after the base letter, Cyrillic look-alikes, and a few other scripts).
const Expected kDepartures[] = {
    {0x0344, {0x0308, 0x030D}},
    {0x0385, {0x00A8, 0x030D}},
    {0x0386, {0x0391, 0x030D}},
    {0x0388, {0x0395, 0x030D}},
    {0x0389, {0x0397, 0x030D}},
    {0x038A, {0x0399, 0x030D}},
    {0x038C, {0x039F, 0x030D}},
    {0x038E, {0x03A5, 0x030D}},
    {0x038F, {0x03A9, 0x030D}},
    {0x0390, {0x03B9, 0x0308, 0x030D}},
    {0x03AC, {0x03B1, 0x030D}},
    {0x03AD, {0x03B5, 0x030D}},
    {0x03AE, {0x03B7, 0x030D}},
    {0x03AF, {0x03B9, 0x030D}},
    {0x03B0, {0x03C5, 0x0308, 0x030D}},
    {0x03CC, {0x03BF, 0x030D}},
    {0x03CD, {0x03C5, 0x030D}},
    {0x03CE, {0x03C9, 0x030D}},
    {0x03D3, {0x03D2, 0x030D}},
    {0x1F80, {0x03B1, 0x0345, 0x0313}},
    {0x1F81, {0x03B1, 0x0345, 0x0314}},
    {0x1F82, {0x03B1, 0x0345, 0x0313, 0x0300}},
    {0x1F83, {0x03B1, 0x0345, 0x0314, 0x0300}},
    {0x1F84, {0x03B1, 0x0345, 0x0313, 0x0301}},
    {0x1F85, {0x03B1, 0x0345, 0x0314, 0x0301}},
    {0x1F86, {0x03B1, 0x0345, 0x0313, 0x0342}},
    {0x1F87, {0x03B1, 0x0345, 0x0314, 0x0342}},
    {0x1F88, {0x0391, 0x0345, 0x0313}},
    {0x1F89, {0x0391, 0x0345, 0x0314}},
    {0x1F8A, {0x0391, 0x0345, 0x0313, 0x0300}},
    {0x1F8B, {0x0391, 0x0345, 0x0314, 0x0300}},
    {0x1F8C, {0x0391, 0x0345, 0x0313, 0x0301}},
    {0x1F8D, {0x0391, 0x0345, 0x0314, 0x0301}},
    {0x1F8E, {0x0391, 0x0345, 0x0313, 0x0342}},
    {0x1F8F, {0x0391, 0x0345, 0x0314, 0x0342}},
    {0x1F90, {0x03B7, 0x0345, 0x0313}},
    {0x1F91, {0x03B7, 0x0345, 0x0314}},
    {0x1F92, {0x03B7, 0x0345, 0x0313, 0x0300}},
    {0x1F93, {0x03B7, 0x0345, 0x0314, 0x0300}},
    {0x1F94, {0x03B7, 0x0345, 0x0313, 0x0301}},
    {0x1F95, {0x03B7, 0x0345, 0x0314, 0x0301}},
    {0x1F96, {0x03B7, 0x0345, 0x0313, 0x0342}},
    {0x1F97, {0x03B7, 0x0345, 0x0314, 0x0342}},
    {0x1F98, {0x0397, 0x0345, 0x0313}},
    {0x1F99, {0x0397, 0x0345, 0x0314}},
    {0x1F9A, {0x0397, 0x0345, 0x0313, 0x0300}},
    {0x1F9B, {0x0397, 0x0345, 0x0314, 0x0300}},
    {0x1F9C, {0x0397, 0x0345, 0x0313, 0x0301}},
    {0x1F9D, {0x0397, 0x0345, 0x0314, 0x0301}},
    {0x1F9E, {0x0397, 0x0345, 0x0313, 0x0342}},
    {0x1F9F, {0x0397, 0x0345, 0x0314, 0x0342}},
    {0x1FA0, {0x03C9, 0x0345, 0x0313}},
    {0x1FA1, {0x03C9, 0x0345, 0x0314}},
    {0x1FA2, {0x03C9, 0x0345, 0x0313, 0x0300}},
    {0x1FA3, {0x03C9, 0x0345, 0x0314, 0x0300}},
    {0x1FA4, {0x03C9, 0x0345, 0x0313, 0x0301}},
    {0x1FA5, {0x03C9, 0x0345, 0x0314, 0x0301}},
    {0x1FA6, {0x03C9, 0x0345, 0x0313, 0x0342}},
    {0x1FA7, {0x03C9, 0x0345, 0x0314, 0x0342}},
    {0x1FA8, {0x03A9, 0x0345, 0x0313}},
    {0x1FA9, {0x03A9, 0x0345, 0x0314}},
    {0x1FAA, {0x03A9, 0x0345, 0x0313, 0x0300}},
    {0x1FAB, {0x03A9, 0x0345, 0x0314, 0x0300}},
    {0x1FAC, {0x03A9, 0x0345, 0x0313, 0x0301}},
    {0x1FAD, {0x03A9, 0x0345, 0x0314, 0x0301}},
    {0x1FAE, {0x03A9, 0x0345, 0x0313, 0x0342}},
    {0x1FAF, {0x03A9, 0x0345, 0x0314, 0x0342}},
    {0x1FB2, {0x03B1, 0x0345, 0x0300}},
    {0x1FB4, {0x03B1, 0x0345, 0x0301}},
    {0x1FB7, {0x03B1, 0x0345, 0x0342}},
    {0x1FC2, {0x03B7, 0x0345, 0x0300}},
    {0x1FC4, {0x03B7, 0x0345, 0x0301}},
    {0x1FC7, {0x03B7, 0x0345, 0x0342}},
    {0x1FF2, {0x03C9, 0x0345, 0x0300}},
    {0x1FF4, {0x03BF, 0x0345, 0x0301}},
    {0x1FF7, {0x03C9, 0x0345, 0x0342}},
    {0x04D4, {0x00C6}},
    {0x04D5, {0x00E6}},
    {0x04D8, {0x018F}},
    {0x04D9, {0x0259}},
    {0x04DA, {0x018F, 0x0308}},
    {0x04DB, {0x0259, 0x0308}},
    {0x04E0, {0x01B7}},
    {0x04E1, {0x0292}},
    {0x04E8, {0x019F}},
    {0x04E9, {0x0275}},
    {0x04EA, {0x019F, 0x0308}},
    {0x04EB, {0x0275, 0x0308}},
    {0x0310, {0x0306, 0x0307}},
    {0x09B0, {0x09AC, 0x09BC}},
    {0x0A5C, {0x0A21, 0x0A3C}},
    {0x0B5F, {0x0B2F, 0x0B3C}},
    {0x0E33, {0x0E4D, 0x0E32}},
    {0x0EB3, {0x0ECD, 0x0EB2}},
    {0x0F73, {0x0F72, 0x0F71}},
    {0x0F75, {0x0F74, 0x0F71}},
    {0x0F77, {0x0FB2, 0x0F80, 0x0F71}},
    {0x0F79, {0x0FB3, 0x0F80, 0x0F71}},
    {0x0F81, {0x0F80, 0x0F71}},
};

// Builds the string unit by unit with no normalization, so the expected units reach the comparison
// exactly as listed; an empty vector gives an empty string.
QString fromVector(const std::vector<ushort>& v) {
    QString s;
    for (ushort u : v) s += QChar(u);
    return s;
}

// A unit counts as a key exactly when converting it alone changes it, which holds because non-key
// units come back unchanged. A lone NUL would also count, since conversion stops at NUL and
// returns an empty string, which is why every scan below starts at 1.
bool isTableKey(ushort u) {
    const QString one(QChar{u});
    return utf8mac_to(one) != one;
}

}  // namespace

// Qt Test runs private slots in the order they are declared, so the declaration order decides
// which test touches the table first.
class TestUtf8Mac : public QObject {
    Q_OBJECT
private slots:
    // Must stay first: it makes the process's first use of the table.
    void firstUseFromManyThreads();
    // Scans every non-surrogate unit from 1 to 0xFFFF and counts keys by the length of their
    // decomposed form.
    void tableShape();
    void departures_data();
    void departures();
    void everyOtherEntryIsCanonical();
    void conversion_data();
    void conversion();
    void convertingTwiceChangesNothing();
    void recomposition_data();
    void recomposition();
    void recompositionUndoesDecomposition();
};

// Eight threads spin on one flag so that all of them call utf8mac_to at nearly the same moment,
// making their first use of the table overlap. The input mixes keys with units that stay, e.g.
// 0x00E9 becomes 0x0065 0x0301, 0x1FF4 becomes three units and 0xD55C is unchanged.
void TestUtf8Mac::firstUseFromManyThreads() {
    const QString text = units({0x00E9, 0x1FF4, 0x0041, 0xD55C, 0x00C4, 0x03AC});
    const QString expected =
        units({0x0065, 0x0301, 0x03BF, 0x0345, 0x0301, 0x0041, 0xD55C, 0x0041, 0x0308, 0x03B1, 0x030D});
    std::atomic<bool> go{false};
    std::vector<QString> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop changes it; each thread writes only its own slot
        // of results, so no lock is needed.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = utf8mac_to(text);
        });
    }
    // The flag is raised only after every thread exists, so none starts converting before the
    // others are ready.
    go = true;
    for (std::thread& t : threads) t.join();
    // Results are read only after every join, which makes the threads' writes visible here.
    for (const QString& r : results) QCOMPARE(r, expected);
}

void TestUtf8Mac::tableShape() {
    std::map<int, int> byLength;
    ushort lowest = 0xFFFF, highest = 0;
    // A uint counter is used because a ushort one would wrap from 0xFFFF to 0 and the loop would
    // never end.
    for (uint u = 1; u <= 0xFFFF; ++u) {
        // Lone surrogate halves are not characters and are skipped; the emoji pair row shows that
        // a pair passes through unchanged.
        if (QChar::isSurrogate(u)) continue;
        const QString out = utf8mac_to(QString(QChar(ushort(u))));
        if (out == QString(QChar(ushort(u)))) continue;
        // Because no unit of a decomposed form is itself a key, one pass fully decomposes a
        // string, which convertingTwiceChangesNothing relies on.
        ++byLength[out.size()];
        lowest = qMin(lowest, ushort(u));
        highest = qMax(highest, ushort(u));
        // No unit of a decomposed form is itself a key.
        for (QChar c : out) QVERIFY2(!isTableKey(c.unicode()), qPrintable(QString::number(u, 16)));
    }
    // 17 + 682 + 215 + 36 = 950 keys in all. The one-unit entries replace a key with a different
    // single unit, e.g. 0x04D8 becomes 0x018F.
    QCOMPARE(byLength[1], 17);
    QCOMPARE(byLength[2], 682);
    QCOMPARE(byLength[3], 215);
    QCOMPARE(byLength[4], 36);
    // Exactly four lengths occur, so no form is longer than four units.
    QCOMPARE(int(byLength.size()), 4);
    QCOMPARE(lowest, ushort(0x00C0));
    QCOMPARE(highest, ushort(0xFB4E));
}

// Rows are named by the key in lowercase hex with no prefix, e.g. "38c" for 0x038C, so a failure
// names the entry.
void TestUtf8Mac::departures_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("decomposed");
    for (const Expected& e : kDepartures)
        QTest::newRow(qPrintable(QString::number(e.key, 16))) << QString(QChar(e.key)) << fromVector(e.units);
}

void TestUtf8Mac::departures() {
    QFETCH(QString, key);
    QTEST(utf8mac_to(key), "decomposed");
}

// Every key outside the departure list must match Qt's canonical decomposition (NFD).
void TestUtf8Mac::everyOtherEntryIsCanonical() {
    // Compared with Qt's own Unicode data, which is independent of the generated table.
    QSet<ushort> departing;
    for (const Expected& e : kDepartures) departing.insert(e.key);
    // Inserting into a set drops duplicates, so 99 also proves that no key is listed twice in
    // kDepartures.
    QCOMPARE(departing.size(), 99);
    int canonical = 0;
    for (uint u = 1; u <= 0xFFFF; ++u) {
        // Units that are not keys are skipped; NFD would change some of them, as the Hangul and
        // Angstrom rows in conversion_data show.
        if (QChar::isSurrogate(u) || departing.contains(ushort(u)) || !isTableKey(ushort(u))) continue;
        const QString one = QChar(ushort(u));
        QVERIFY2(utf8mac_to(one) == one.normalized(QString::NormalizationForm_D),
                 qPrintable(QString::number(u, 16)));
        ++canonical;
    }
    // 950 − 99 = 851, so the departures plus this check cover every key that tableShape counts.
    QCOMPARE(canonical, 851);
}

void TestUtf8Mac::conversion_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decomposed");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("ascii") << "Photo 2020-01-01.jpg"
                           << "Photo 2020-01-01.jpg";
    // Conversion ends at the first NUL and drops everything after it, so "ab\0c" gives "ab".
    QTest::newRow("ascii stops at NUL") << units({'a', 'b', 0x0000, 'c'}) << units({'a', 'b'});
    QTest::newRow("e acute") << units({0x00E9}) << units({0x0065, 0x0301});
    QTest::newRow("A diaeresis") << units({0x00C4}) << units({0x0041, 0x0308});
    QTest::newRow("three units") << units({0x01D5}) << units({0x0055, 0x0308, 0x0304});
    QTest::newRow("tonos") << units({0x03AC}) << units({0x03B1, 0x030D});
    QTest::newRow("oxia") << units({0x1F71}) << units({0x03B1, 0x0301});
    QTest::newRow("ypogegrammeni first") << units({0x1F80}) << units({0x03B1, 0x0345, 0x0313});
    QTest::newRow("omicron base") << units({0x1FF4}) << units({0x03BF, 0x0345, 0x0301});
    QTest::newRow("schwa") << units({0x04D8}) << units({0x018F});
    QTest::newRow("sara am") << units({0x0E33}) << units({0x0E4D, 0x0E32});
    // The next four rows keep units that NFD would decompose or that form a surrogate pair,
    // because they are not keys of the table.
    QTest::newRow("Hangul unchanged") << units({0xD55C}) << units({0xD55C});
    QTest::newRow("Angstrom unchanged") << units({0x212B}) << units({0x212B});
    QTest::newRow("CJK compatibility unchanged") << units({0xF900}) << units({0xF900});
    QTest::newRow("emoji pair unchanged") << units({0xD83D, 0xDE00}) << units({0xD83D, 0xDE00});
    // The first 0x00E9 is decomposed; the NUL ends the output, so the second 0x00E9 never appears.
    QTest::newRow("stops at NUL") << units({0x00E9, 0x0000, 0x00E9}) << units({0x0065, 0x0301});
    QTest::newRow("mixed") << units({'C', 'a', 'f', 0x00E9, ' ', 0x00C5, '.', 't'})
                           << units({'C', 'a', 'f', 'e', 0x0301, ' ', 'A', 0x030A, '.', 't'});
}

void TestUtf8Mac::conversion() {
    QFETCH(QString, text);
    QTEST(utf8mac_to(text), "decomposed");
}

// The input holds every non-surrogate unit from 1 to 0xFFFF and no NUL, so the whole string is
// converted; a second pass must change nothing.
void TestUtf8Mac::convertingTwiceChangesNothing() {
    QString all;
    for (uint u = 1; u <= 0xFFFF; ++u) {
        if (!QChar::isSurrogate(u)) all += QChar(ushort(u));
    }
    const QString once = utf8mac_to(all);
    QCOMPARE(utf8mac_to(once), once);
}

// utf8mac_from recombines sequences of two to four units into one key and leaves anything else as
// it is.
void TestUtf8Mac::recomposition_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("recomposed");
    QTest::newRow("two units") << units({0x0041, 0x0308, 'r', 'g', 'e', 'r'})
                               << units({0x00C4, 'r', 'g', 'e', 'r'});
    QTest::newRow("three units") << units({0x0075, 0x0308, 0x0304}) << units({0x01D6});
    QTest::newRow("four units") << units({0x03B1, 0x0345, 0x0313, 0x0300}) << units({0x1F82});
    // The three-unit sequence becomes 0x1F80 and 'x' stays, so the match covers the whole sequence
    // rather than a shorter prefix of it.
    QTest::newRow("longest match first") << units({0x03B1, 0x0345, 0x0313, 'x'}) << units({0x1F80, 'x'});
    QTest::newRow("no precomposed form") << units({'q', 0x0308}) << units({'q', 0x0308});
    // After 'q' + 0x0308 finds no precomposed form, the second 0x0308 also stays as it is, and the
    // text keeps all three units.
    QTest::newRow("lone mark at the end") << units({'q', 0x0308, 0x0308}) << units({'q', 0x0308, 0x0308});
    QTest::newRow("single units stay") << ";`"
                                       << ";`";
    // Recomposition also stops at NUL: 0x0065 0x0301 becomes 0x00E9 and the 'x' after the NUL is
    // dropped.
    QTest::newRow("stops at NUL") << units({0x0065, 0x0301, 0x0000, 'x'}) << units({0x00E9});
    QTest::newRow("empty") << QString() << QString();
}

void TestUtf8Mac::recomposition() {
    QFETCH(QString, text);
    QTEST(utf8mac_from(text), "recomposed");
}

// Each multi-unit decomposed form must recombine into its key. The 17 one-unit forms are skipped
// because single units stay as they are when recombined, so 950 − 17 = 933 keys are checked.
void TestUtf8Mac::recompositionUndoesDecomposition() {
    int checked = 0;
    for (uint u = 1; u <= 0xFFFF; ++u) {
        if (QChar::isSurrogate(u)) continue;
        const QString one = QChar(ushort(u));
        const QString d = utf8mac_to(one);
        if (d == one || d.size() == 1) continue;
        QVERIFY2(utf8mac_from(d) == one, qPrintable(QString::number(u, 16)));
        ++checked;
    }
    QCOMPARE(checked, 950 - 17);
}

TLX_TEST_MAIN(TestUtf8Mac)
#include "tst_utf8mac.moc"
