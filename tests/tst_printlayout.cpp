// Printed chat pages: bubbles from nine-patch pictures, their sizes in the fonts in
// use, where they go on the page, page breaks and the page limit.
#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include "common/PrivateTempDir.h"
#include "printtestutil.h"
#include "testutil.h"
#include "view/BubbleMarkup.h"
#include "view/PrintWAMsgsCore.h"

using namespace printtest;

namespace {

// Paddings as top, right, bottom, left, and the smallest size, of each bubble set.
struct SetLook {
    int pt, pr, pb, pl, minW, minH;
    QFont font;
};

SetLook look(int type) {
    switch (type) {
        case 0:
            return {5, 15, 7, 15, 80, 20, eventTextFont()};
        case 1:
            return {8, 7, 8, 22, 150, 16, msgTextFont()};
        default:
            return {8, 22, 8, 9, 150, 16, msgTextFont()};
    }
}

QImage solid(int w, int h, QColor c) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(c);
    return img;
}

QImage writtenPicture(const QString& path, int w, int h, const char* format) {
    QImage img = solid(w, h, QColor(30, 120, 200));
    img.save(path, format);
    return img;
}

// The size of the time row that a bubble with a time gains.
int timeRow(const QString& time) {
    return QFontMetrics(timeTextFont()).boundingRect(time).height() + 5;
}

int handleRow(const QString& handle) {
    return QFontMetrics(msgTextFont()).boundingRect(handle).height() + 5;
}

QString timeOf(double date) {
    return dtFromTimestamp(date).toString("hh:mm ap");
}

}  // namespace

class TestPrintLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void ninePatch_data();
    void ninePatch();
    void textBubbleSize_data();
    void textBubbleSize();
    void thumbnailScale_data();
    void thumbnailScale();
    void placement();
    void pageLimit_data();
    void pageLimit();
    void tallBubble();
    void tallMessageContinues_data();
    void tallMessageContinues();
    void longWordsBreak_data();
    void longWordsBreak();
    void emojiPictures();
    void mediaMessages_data();
    void mediaMessages();
    void contactCard();
    void pageColours();

private:
    QTemporaryDir m_tmp;
};

void TestPrintLayout::initTestCase() {
    QVERIFY(m_tmp.isValid());
}

void TestPrintLayout::ninePatch_data() {
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QVector<int>>("borders");  // top, right, bottom, left
    QTest::addColumn<int>("missing");           // picture left null, -1 for none
    QTest::newRow("regular") << QRect(3, 4, 40, 30) << QVector<int>{2, 3, 4, 5} << -1;
    QTest::newRow("outgoing widths") << QRect(0, 0, 60, 50) << QVector<int>{7, 19, 19, 8} << -1;
    QTest::newRow("missing centre") << QRect(3, 4, 40, 30) << QVector<int>{2, 3, 4, 5} << 4;
    QTest::newRow("missing corner") << QRect(3, 4, 40, 30) << QVector<int>{2, 3, 4, 5} << 8;
}

void TestPrintLayout::ninePatch() {
    QFETCH(QRect, rect);
    QFETCH(QVector<int>, borders);
    QFETCH(int, missing);
    QImage pictures[9];
    for (int k = 0; k < 9; ++k)
        if (k != missing) pictures[k] = solid(2, 3, QColor(20 * k + 10, 255 - 20 * k, 100));
    const QColor canvas(1, 2, 3);
    QImage img = solid(rect.right() + 10, rect.bottom() + 10, canvas);
    {
        QPainter p(&img);
        print_bubble(p, rect, pictures, borders.constData());
    }
    const int bt = borders[0], br = borders[1], bb = borders[2], bl = borders[3];
    // Cell columns and rows: the borders at the rectangle's edges, the middle stretched.
    const int xs[3] = {rect.left() + bl / 2, rect.left() + bl + 1, rect.right() - br + br / 2};
    const int ys[3] = {rect.top() + bt / 2, rect.top() + bt + 1, rect.bottom() - bb + bb / 2};
    for (int k = 0; k < 9; ++k) {
        const QColor got = img.pixelColor(xs[k % 3], ys[k / 3]);
        const QColor want = k == missing ? canvas : pictures[k].pixelColor(0, 0);
        QVERIFY2(got == want, qPrintable(QString("cell %1: %2").arg(k).arg(got.name())));
    }
    // The middle row of the left column is the left edge picture stretched all the way.
    QCOMPARE(img.pixelColor(rect.left(), rect.bottom() - bb - 1),
             missing == 3 ? canvas : pictures[3].pixelColor(0, 0));
    // Nothing outside the rectangle is touched.
    for (int x = 0; x < img.width(); ++x) {
        QCOMPARE(img.pixelColor(x, rect.bottom() + 1), canvas);
        if (x < rect.left()) QCOMPARE(img.pixelColor(x, rect.top() + 5), canvas);
    }
    for (int y = 0; y < img.height(); ++y) QCOMPARE(img.pixelColor(rect.right() + 1, y), canvas);

    // A rectangle smaller than its borders leaves the cells of no size alone.
    QImage tiny = solid(20, 20, canvas);
    QPainter p(&tiny);
    print_bubble(p, QRect(2, 2, 5, 5), pictures, borders.constData());
    p.end();
    QCOMPARE(tiny.pixelColor(15, 15), canvas);
}

void TestPrintLayout::textBubbleSize_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("handle");
    QTest::addColumn<int>("maxWidth");
    QTest::addColumn<bool>("wraps");
    const QString longHandle = QString("Bartholomew ").repeated(20);
    const QString para = QString("word ").repeated(60);
    QTest::newRow("incoming short: minimum width") << 1 << "hi"
                                                   << "10:15 am"
                                                   << "" << 560 << false;
    QTest::newRow("outgoing short: minimum width") << 2 << "ok"
                                                   << "10:15 am"
                                                   << "" << 560 << false;
    QTest::newRow("centred short: minimum width") << 0 << "x"
                                                  << ""
                                                  << "" << 560 << false;
    QTest::newRow("no text: minimum height") << 1 << ""
                                             << ""
                                             << "" << 560 << false;
    QTest::newRow("centred no text: minimum height") << 0 << ""
                                                     << ""
                                                     << "" << 560 << false;
    QTest::newRow("time wider than the bubble")
        << 1 << "a" << QString("10:15 am ").repeated(4) << "" << 560 << false;
    QTest::newRow("handle longer than the bubble") << 1 << "hello"
                                                   << "10:15 am" << longHandle << 560 << false;
    QTest::newRow("paragraph wraps") << 2 << para << "09:00 pm"
                                     << "" << 300 << true;
}

void TestPrintLayout::textBubbleSize() {
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QString, time);
    QFETCH(QString, handle);
    QFETCH(int, maxWidth);
    QFETCH(bool, wraps);
    const SetLook s = look(type);
    const QFontMetrics fm(s.font);
    const QRect box = fm.boundingRect(QRect(0, 0, maxWidth - s.pl - s.pr, 0), Qt::TextWordWrap, text);
    int w = qMax(box.width() + s.pl + s.pr, s.minW);
    int h = qMax(box.height() + s.pt + s.pb, s.minH);
    if (!time.isEmpty()) {
        w = qMax(w, QFontMetrics(timeTextFont()).boundingRect(time).width());
        h += timeRow(time);
    }
    if (!handle.isEmpty()) h += handleRow(handle);

    const QImage img = text_bubble(text, maxWidth, BubbleType(type), time, handle, QColor(Qt::red));
    QCOMPARE(img.size(), QSize(w, h));
    QVERIFY(img.width() >= s.minW);
    if (!time.isEmpty()) QVERIFY(img.width() >= QFontMetrics(timeTextFont()).boundingRect(time).width());
    if (wraps) {
        QVERIFY(img.width() <= maxWidth);
        QVERIFY(box.height() > 2 * fm.height());
    }
    if (!handle.isEmpty()) {
        // The handle is cut; the bubble does not grow for it.
        const QImage bare = text_bubble(text, maxWidth, BubbleType(type), time, QString(), QColor());
        QCOMPARE(img.width(), bare.width());
        QCOMPARE(img.height(), bare.height() + handleRow(handle));
        // The handle is drawn in its colour above the text, and nothing of it lies in
        // the right padding.
        int red = 0;
        for (int y = s.pt; y < s.pt + handleRow(handle); ++y)
            for (int x = 0; x < img.width(); ++x) {
                if (img.pixelColor(x, y) != QColor(Qt::red)) continue;
                QVERIFY(x < img.width() - s.pr);
                ++red;
            }
        QVERIFY(red > 0);
    }
    // Where the bubble pictures are missing, the bubble is the page background.
    const QImage* pics = type == 0 ? R_PICS() : type == 1 ? BB1_PICS() : BB2_PICS();
    if (pics[0].isNull() && pics[4].isNull()) QCOMPARE(img.pixelColor(1, 1), BG_COLOR);
}

void TestPrintLayout::thumbnailScale_data() {
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("printed");
    QTest::newRow("wide jpeg") << QSize(50, 10) << QByteArray("JPEG") << QSize(200, 40);
    QTest::newRow("tall jpeg") << QSize(10, 50) << QByteArray("JPEG") << QSize(40, 200);
    QTest::newRow("square png under a .jpg name") << QSize(30, 30) << QByteArray("PNG") << QSize(200, 200);
    QTest::newRow("large wide png") << QSize(1000, 500) << QByteArray("PNG") << QSize(200, 100);
}

void TestPrintLayout::thumbnailScale() {
    QFETCH(QSize, stored);
    QFETCH(QByteArray, format);
    QFETCH(QSize, printed);
    const QString path = m_tmp.filePath(QString("thumb-%1.jpg").arg(QTest::currentDataTag()));
    writtenPicture(path, stored.width(), stored.height(), format.constData());
    QCOMPARE(printedThumbnail(path).size(), printed);

    // A missing thumbnail prints the fallback picture, or nothing when that is missing too.
    const QString fallback = g_bubbleSrcDir().filePath("wabb/empty_photo.jpg");
    const QImage none = printedThumbnail(m_tmp.filePath("missing.jpg"));
    if (QFileInfo::exists(fallback)) {
        QVERIFY(!none.isNull());
        QCOMPARE(qMax(none.width(), none.height()), 200);
    } else {
        QVERIFY(none.isNull());
    }
}

void TestPrintLayout::placement() {
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, m_tmp.filePath("placement.pdf"));
    PrintWAMsgsCore core(&printer, 100);
    QVERIFY(core.contentRect().isNull());
    core.begin();
    QVERIFY(core.isActive());
    const QRect c = core.contentRect();
    // A4 at the printer's resolution less 20-point margins, twice.
    const QMarginsF m = printer.pageLayout().margins(QPageLayout::Point);
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    QCOMPARE(c, QRect(20, 20, int(page.width() - m.left() - m.right()),
                      int(page.height() - m.top() - m.bottom())));
    QCOMPARE(core.curY(), c.top());
    QCOMPARE(core.pageNo(), 1);

    // The first message gets a date separator, centred.
    QVERIFY(core.printMsgDate(dtFromTimestamp(kDay)));
    QCOMPARE(core.lastPlaced().size(), 1);
    const QRect date = core.lastPlaced().first();
    QCOMPARE(date.top(), c.top());
    QCOMPARE(date.left(), c.left() + (c.width() - date.width()) / 2);
    QCOMPARE(core.curY(), date.bottom() + 1 + 10);

    QVERIFY(core.printMsg(textMessage("incoming", false)));
    QCOMPARE(core.lastPlaced().size(), 1);
    QCOMPARE(core.lastPlaced().first().left(), c.left());
    const int plainHeight = core.lastPlaced().first().height();
    // A group member's message carries the member's name above its text.
    _GroupMember ann;
    ann.Z_PK = 3;
    ann.ZCONTACTNAME = "Ann";
    ann.ZMEMBERJID = "4915550100@s.whatsapp.net";
    QVERIFY(core.printMsg(textMessage("incoming", false, kDay, nullptr, &ann)));
    QCOMPARE(core.lastPlaced().first().height(), plainHeight + handleRow("Ann"));
    QVERIFY(core.printMsg(textMessage(lines("outgoing", 3), true)));
    const QRect out = core.lastPlaced().first();
    QCOMPARE(out.left() + out.width(), c.right());

    // The same day gets no separator, the next day does.
    QVERIFY(core.printMsgDate(dtFromTimestamp(kDay + 60)));
    QVERIFY(core.lastPlaced().isEmpty());
    QVERIFY(core.printMsgDate(dtFromTimestamp(kDay + 86400)));
    QCOMPARE(core.lastPlaced().size(), 1);
    QCOMPARE(core.lastDate(), dtFromTimestamp(kDay + 86400).date());

    _Message event = textMessage("Ann joined");
    event.ZMESSAGETYPE = WAMsgGroupEvent;
    event.ZGROUPEVENTTYPE = GroupEventJoined;
    QVERIFY(core.printMsg(event));
    const QRect ev = core.lastPlaced().first();
    QCOMPARE(ev.left(), c.left() + (c.width() - ev.width()) / 2);
    // Group events carry no time: only the centred bubble's own height.
    QVERIFY(
        ev.height() <
        text_bubble(event.summary(), int(0.8 * c.width()), BubbleCentred, "10:00 am", "", QColor()).height());
    QVERIFY(core.end());
}

void TestPrintLayout::pageLimit_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("newDayEach");  // every message on a day of its own
    QTest::newRow("limit 100") << 100 << false;
    QTest::newRow("limit 100, a separator for every message") << 100 << true;
    QTest::newRow("no limit") << 0 << false;
}

void TestPrintLayout::pageLimit() {
    QFETCH(int, limit);
    QFETCH(bool, newDayEach);
    const QString file = m_tmp.filePath(QString("limit-%1-%2.pdf").arg(limit).arg(newDayEach));
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, file);
    PrintWAMsgsCore core(&printer, limit);
    core.begin();
    int i = 0;
    bool stopped = false;
    // Messages of varied height, so that pages break in different places.
    while (!stopped && core.pageNo() <= 110) {
        const double date = newDayEach ? kDay + 86400.0 * i : kDay + i;
        const _Message msg = textMessage(lines(QString("m%1").arg(i), 3 + (i * 7) % 25), i % 3 == 0, date);
        // A call that meets the limit draws nothing and leaves the state as it was;
        // a separator drawn before its message met the limit stays.
        for (int step = 0; step < 2 && !stopped; ++step) {
            const int y = core.curY(), page = core.pageNo();
            const QDate last = core.lastDate();
            if (step == 0 ? core.printMsgDate(dtFromTimestamp(date)) : core.printMsg(msg)) continue;
            QVERIFY(core.lastPlaced().isEmpty());
            QCOMPARE(core.curY(), y);
            QCOMPARE(core.pageNo(), page);
            QCOMPARE(core.lastDate(), last);
            stopped = true;
        }
        ++i;
    }
    core.end();
    if (limit > 0) {
        QVERIFY(stopped);
        QCOMPARE(core.pageNo(), limit);
        if (havePoppler()) QCOMPARE(pdfPages(file), limit);
    } else {
        QVERIFY(!stopped);
        QVERIFY(core.pageNo() > 100);
    }
}

void TestPrintLayout::tallBubble() {
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, m_tmp.filePath("tall.pdf"));
    PrintWAMsgsCore core(&printer, 3);
    core.begin();
    QVERIFY(core.printMsgDate(dtFromTimestamp(kDay)));
    QVERIFY(core.printMsg(textMessage("short")));
    QVERIFY(core.printMsg(textMessage(lines("tall", 60))));
    QVERIFY(core.pageNo() > 1 && core.pageNo() <= 3);
    // A message that needs more pages than the limit leaves is not begun.
    const int y = core.curY(), page = core.pageNo();
    QVERIFY(!core.printMsg(textMessage(lines("tall again", 200))));
    QVERIFY(core.lastPlaced().isEmpty());
    QCOMPARE(core.pageNo(), page);
    QCOMPARE(core.curY(), y);
    QVERIFY(core.end());

    // The first message of a run is printed whole, even beyond the limit: nothing of it
    // is lost to a run that could never hold it.
    QPrinter first(QPrinter::ScreenResolution);
    setupPdfPrinter(first, m_tmp.filePath("tall-first.pdf"));
    PrintWAMsgsCore fresh(&first, 3);
    fresh.begin();
    QVERIFY(fresh.printMsgDate(dtFromTimestamp(kDay)));
    QVERIFY(fresh.printMsg(textMessage(lines("very tall", 300))));
    QVERIFY(fresh.pageNo() > 3);
    // It begins below the date on the first page and goes on on every page after it.
    QCOMPARE(fresh.lastPlaced().size(), fresh.pageNo());
    QVERIFY(fresh.end());

    // However long a stored text, a bubble stays an image of bounded size: a whole one
    // is cut at the largest size, a printed one is parts of a page each.
    const QRect c = fresh.contentRect();
    const QImage huge = text_bubble(QString("word ").repeated(200000), 560, BubbleOutgoing, "", "", QColor());
    QVERIFY(huge.width() <= 560 && huge.height() <= 8192);
    QPrinter unlimited(QPrinter::ScreenResolution);
    setupPdfPrinter(unlimited, m_tmp.filePath("huge.pdf"));
    PrintWAMsgsCore big(&unlimited, 0);
    big.begin();
    QVERIFY(big.printMsg(textMessage(QString(30000, QChar('W')), true)));
    QVERIFY(big.lastPlaced().size() > 5);
    for (const QRect& r : big.lastPlaced()) QVERIFY(c.contains(r));
    QVERIFY(big.end());
}

void TestPrintLayout::tallMessageContinues_data() {
    QTest::addColumn<bool>("fromMe");
    QTest::addColumn<bool>("group");
    QTest::newRow("received") << false << false;
    QTest::newRow("sent") << true << false;
    QTest::newRow("received in a group, with a handle") << false << true;
}

// A text taller than a page continues on the next pages in bubbles of whole lines that
// each fit on their page: every line is on paper.
void TestPrintLayout::tallMessageContinues() {
    QFETCH(bool, fromMe);
    QFETCH(bool, group);
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, m_tmp.filePath(QString("continues-%1-%2.pdf").arg(fromMe).arg(group)));
    PrintWAMsgsCore core(&printer, 100);
    core.begin();
    const QRect c = core.contentRect();
    _GroupMember member;
    member.Z_PK = 4;
    member.ZCONTACTNAME = "Bob";
    member.ZMEMBERJID = "491700000001@s.whatsapp.net";
    QVERIFY(core.printMsgDate(dtFromTimestamp(kDay)));
    QVERIFY(core.printMsg(textMessage("before", fromMe)));
    const int start = core.curY();
    const int lineCount = 300;
    const _Message tall =
        textMessage(lines("first line", lineCount), fromMe, kDay, nullptr, group ? &member : nullptr);
    QVERIFY(core.printMsg(tall));
    const QList<QRect> parts = core.lastPlaced();
    const int lineHeight = QFontMetrics(msgTextFont()).height();
    QVERIFY(parts.size() >= lineCount * lineHeight / c.height());
    QCOMPARE(core.pageNo(), parts.size());
    const SetLook s = look(fromMe ? 2 : 1);
    const QString time = timeOf(kDay);
    int body = 0;
    for (int i = 0; i < parts.size(); ++i) {
        const QRect& r = parts[i];
        // The first part where the message begins, then one at the top of each page, all
        // inside the content and as wide as each other.
        QVERIFY(c.contains(r));
        QCOMPARE(r.top(), i == 0 ? start : c.top());
        QCOMPARE(r.width(), parts.first().width());
        QCOMPARE(fromMe ? r.right() : r.left(), fromMe ? c.right() - 1 : c.left());
        int h = r.height() - s.pt - s.pb;
        if (i == 0 && group) h -= handleRow(member.displayName(false));
        if (i + 1 == parts.size()) h -= timeRow(time);
        QCOMPARE(h % lineHeight, 0);
        body += h;
    }
    QCOMPARE(body, lineCount * lineHeight);
    // The next message follows the last part on its page.
    QVERIFY(core.printMsg(textMessage("after", fromMe)));
    QCOMPARE(core.lastPlaced().first().top(), parts.last().bottom() + 1 + 10);
    QVERIFY(core.end());

    // The bubbles are what the page shows: the last part's text is there in ink.
    if (!havePoppler()) return;
    const QImage page = renderPage(printer.outputFileName(), parts.size(), printer.resolution());
    QVERIFY(!page.isNull());
    const double margin = 20.0 * printer.resolution() / 72.0;
    const QRect last = parts.last().translated(int(margin + 0.5), int(margin + 0.5));
    int ink = 0;
    for (int y = last.top() + s.pt; y < last.top() + s.pt + lineHeight; ++y)
        for (int x = last.left() + s.pl; x < last.right() - s.pr; ++x)
            if (qGray(page.pixel(x, y)) < 80) ++ink;
    QVERIFY(ink > 20);
}

void TestPrintLayout::longWordsBreak_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxWidth");
    const QString url = "https://example.com/" + QString("abcdefghij").repeated(28);
    QTest::newRow("300-character address") << url << 400;
    QTest::newRow("one word of capitals") << QString("W").repeated(80) << 200;
    QTest::newRow("long word among short ones") << "see " + url + " now" << 560;
}

// A word wider than the bubble is broken where it must, so that the bubble stays within
// its width and every character is in one of its lines.
void TestPrintLayout::longWordsBreak() {
    QFETCH(QString, text);
    QFETCH(int, maxWidth);
    const SetLook s = look(1);
    const QImage img = text_bubble(text, maxWidth, BubbleIncoming, "", "", QColor());
    QVERIFY2(img.width() <= maxWidth, qPrintable(QString::number(img.width())));
    const QFontMetrics fm(s.font);
    const int box = maxWidth - s.pl - s.pr;
    // At least as many lines as the text is wide in boxes, each a full line high.
    const int body = img.height() - s.pt - s.pb;
    QCOMPARE(body % fm.height(), 0);
    QVERIFY(body / fm.height() >= (fm.horizontalAdvance(text) + box - 1) / box);
    // Every line holds text, and none of it runs past the bubble's padding.
    for (int y = s.pt; y < s.pt + body; y += fm.height()) {
        int right = -1;
        for (int yy = y; yy < y + fm.height(); ++yy)
            for (int x = 0; x < img.width(); ++x)
                if (qGray(img.pixel(x, yy)) < 80) right = qMax(right, x);
        QVERIFY2(right > s.pl, qPrintable(QString::number(y)));
        QVERIFY(right < img.width() - s.pr + 2);
    }
}

// Emoji are the pictures the chat bubbles show, drawn at the text's height.
void TestPrintLayout::emojiPictures() {
    const QString code = "1F600";
    const QString file = emojiPictureFile(code);
    if (!QFileInfo(file).isFile()) QSKIP("the emoji pictures are not built");
    const QString smile = QString(QChar(0xD83D)) + QChar(0xDE00);
    const SetLook s = look(2);
    const QFontMetrics fm(s.font);
    const QImage plain = text_bubble("ab ab", 560, BubbleOutgoing, "", "", QColor());
    const QImage img = text_bubble(smile + " " + smile, 560, BubbleOutgoing, "", "", QColor());
    // The pictures stand on the baseline: the line grows by no more than its descent.
    QVERIFY(img.height() >= plain.height() && img.height() <= plain.height() + fm.descent());

    // The picture file, at the height of a line of text, is what the bubble shows.
    QImage picture(file);
    QVERIFY(!picture.isNull());
    picture =
        picture.scaledToHeight(fm.height(), Qt::SmoothTransformation).convertToFormat(QImage::Format_ARGB32);
    int best = -1;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            int same = 0, opaque = 0;
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x) {
                    const QColor want = picture.pixelColor(x, y);
                    if (want.alpha() < 255) continue;
                    ++opaque;
                    const int bx = s.pl + x + dx, by = s.pt + y + dy;
                    if (bx >= 0 && by >= 0 && bx < img.width() && by < img.height() &&
                        near(img.pixelColor(bx, by), want, 3))
                        ++same;
                }
            if (opaque > 0) best = qMax(best, same * 100 / opaque);
        }
    QVERIFY2(best >= 95, qPrintable(QString::number(best)));
    // Both emoji are pictures: the bubble is as wide as two pictures and a space.
    QVERIFY(img.width() >= s.pl + 2 * picture.width() + s.pr);
}

void TestPrintLayout::mediaMessages_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("hasMedia");
    QTest::addColumn<QString>("thumb");  // stored size "WxH", or "" for none
    QTest::addColumn<bool>("quoted");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("fromMe");
    QTest::addColumn<int>("bubbles");
    QTest::newRow("image without media item") << int(WAMsgImage) << false << "" << false << "" << false << 0;
    QTest::newRow("image, wide thumbnail") << int(WAMsgImage) << true << "50x10" << false << "" << false << 1;
    QTest::newRow("video, tall thumbnail, outgoing")
        << int(WAMsgVideo) << true << "10x50" << false << "" << true << 1;
    QTest::newRow("gif, quote, picture and caption")
        << int(WAMsgGif) << true << "40x40" << true << "look" << true << 3;
    QTest::newRow("sticker prints its summary")
        << int(WAMsgSticker) << true << "" << false << "" << false << 1;
    QTest::newRow("audio prints its summary") << int(WAMsgAudio) << true << "" << false << "" << true << 1;
}

void TestPrintLayout::mediaMessages() {
    QFETCH(int, type);
    QFETCH(bool, hasMedia);
    QFETCH(QString, thumb);
    QFETCH(bool, quoted);
    QFETCH(QString, caption);
    QFETCH(bool, fromMe);
    QFETCH(int, bubbles);

    _Message msg = textMessage(QString(), fromMe);
    msg.ZMESSAGETYPE = type;
    if (hasMedia) {
        msg.media.reset(new _MediaItem);
        msg.media->ZTITLE = caption;
        if (!thumb.isEmpty()) {
            const QStringList wh = thumb.split('x');
            msg.media->thumbPath = m_tmp.filePath(QString("media-%1.jpg").arg(QTest::currentDataTag()));
            writtenPicture(msg.media->thumbPath, wh[0].toInt(), wh[1].toInt(), "JPEG");
        }
        if (quoted) {
            msg.media->quoted.stanzaId = "Q1";
            msg.media->quoted.senderName = "Ann";
        }
    }
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, m_tmp.filePath("media.pdf"));
    PrintWAMsgsCore core(&printer, 100);
    core.begin();
    const QRect c = core.contentRect();
    QVERIFY(core.printMsg(msg));
    const QList<QRect> placed = core.lastPlaced();
    QCOMPARE(placed.size(), bubbles);
    for (const QRect& r : placed) {
        if (fromMe)
            QCOMPARE(r.left() + r.width(), c.right());
        else
            QCOMPARE(r.left(), c.left());
    }
    if (!thumb.isEmpty()) {
        // The picture bubble holds the thumbnail with its longer side at 200.
        const QRect pic = placed.at(quoted ? 1 : 0);
        const SetLook s = look(fromMe ? 2 : 1);
        const QSize printed = printedThumbnail(msg.media->thumbPath).size();
        QCOMPARE(qMax(printed.width(), printed.height()), 200);
        QCOMPARE(pic.size(), QSize(qMax(printed.width() + s.pl + s.pr, s.minW),
                                   printed.height() + s.pt + s.pb + timeRow(timeOf(msg.ZMESSAGEDATE))));
    }
    core.end();
}

void TestPrintLayout::contactCard() {
    const QString tmp = g_privateTempPath();
    QVERIFY(!tmp.isEmpty());
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, m_tmp.filePath("card.pdf"));
    PrintWAMsgsCore core(&printer, 0);
    core.begin();
    const SetLook s = look(1);
    const int rows = timeRow(timeOf(kDay));

    const auto card = [](qint64 pk, const QString& name) {
        _Message msg = textMessage(QString(), false);
        msg.Z_PK = pk;
        msg.ZMESSAGETYPE = WAMsgContact;
        msg.media.reset(new _MediaItem);
        msg.media->Z_PK = pk + 100;
        msg.media->ZVCARDNAME = name;
        msg.media->vCards << QString("BEGIN:VCARD\nVERSION:3.0\nFN:%1\nTEL:+1 555 0100\nEND:VCARD").arg(name);
        return msg;
    };
    const _Message shortName = card(41, "Ann");
    QVERIFY(core.printMsg(shortName));
    // One short word: the card is as high as its 64-pixel picture.
    QCOMPARE(core.lastPlaced().size(), 1);
    QCOMPARE(core.lastPlaced().first().height(), 64 + s.pt + s.pb + rows);
    // The card goes to the private temporary folder only.
    const QString prefix = shortName.media->vCardFileNamePrefix(41);
    QVERIFY(QFileInfo::exists(QDir(tmp).filePath(prefix + ".vcf")));
    QVERIFY(!QFileInfo::exists(QDir(QDir::tempPath()).filePath(prefix + ".vcf")));

    // A long name wraps and the card grows.
    QVERIFY(core.printMsg(card(42, QString("Maximilian Alexander ").repeated(12))));
    QVERIFY(core.lastPlaced().first().height() > 64 + s.pt + s.pb + rows);

    // A location prints its place name beside its thumbnail, writing no card.
    _Message place = textMessage(QString(), true);
    place.Z_PK = 43;
    place.ZMESSAGETYPE = WAMsgLocation;
    place.media.reset(new _MediaItem);
    place.media->ZVCARDNAME = "Harbour";
    QVERIFY(core.printMsg(place));
    QCOMPARE(core.lastPlaced().size(), 1);
    QCOMPARE(core.lastPlaced().first().height(), 64 + 8 + 8 + rows);
    core.end();
}

void TestPrintLayout::pageColours() {
    if (!havePoppler()) QSKIP("pdftoppm is not installed");
    const QString file = m_tmp.filePath("colours.pdf");
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, file);
    PrintWAMsgsCore core(&printer, 100);
    core.setPartIndex(2);
    core.begin();
    core.printMsgDate(dtFromTimestamp(kDay));
    core.printMsg(textMessage("hello"));
    core.end();
    QCOMPARE(pdfText(file, 1).trimmed(), QString("201"));

    // At the printer's own resolution a device unit is a pixel; the content lies
    // inside the paper by the margins twice.
    const QImage page = renderPage(file, 1, printer.resolution());
    QVERIFY(!page.isNull());
    const double margin = 20.0 * printer.resolution() / 72.0;
    const QRect c = core.contentRect().translated(int(margin + 0.5), int(margin + 0.5));
    QVERIFY(near(page.pixelColor(c.left() + 3, c.top() + 3), BG_COLOR));
    QVERIFY(near(page.pixelColor(c.right() - 3, c.bottom() - 3), BG_COLOR));
    QVERIFY(near(page.pixelColor(c.left() - 5, c.center().y()), Qt::white));
    QVERIFY(near(page.pixelColor(c.center().x(), c.bottom() + 30), Qt::white));
    QVERIFY(near(page.pixelColor(5, 5), Qt::white));
    // The page number sits in the bottom margin at the right, in its own colour.
    const QColor numberColour(146, 146, 165);
    int hits = 0, minX = page.width();
    for (int y = c.bottom() + 2; y < c.bottom() + 22 && y < page.height(); ++y)
        for (int x = c.left(); x <= c.right() + 1; ++x)
            if (near(page.pixelColor(x, y), numberColour, 6)) {
                ++hits;
                minX = qMin(minX, x);
            }
    QVERIFY(hits > 0);
    QVERIFY(minX > c.right() - 60);
}

TLX_TEST_MAIN(TestPrintLayout)
#include "tst_printlayout.moc"
