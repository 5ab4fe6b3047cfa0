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
    QTest::newRow("one word wider than the box") << 1 << QString("W").repeated(80) << ""
                                                 << "" << 200 << false;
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
    const QRect c = core.contentRect();
    QVERIFY(core.printMsgDate(dtFromTimestamp(kDay)));
    QVERIFY(core.printMsg(textMessage("short")));
    // Taller than a page: drawn from the top of a new page, running past its bottom.
    QVERIFY(core.printMsg(textMessage(lines("tall", 200))));
    QCOMPARE(core.pageNo(), 2);
    const QRect tall = core.lastPlaced().first();
    QCOMPARE(tall.top(), c.top());
    QVERIFY(tall.bottom() > c.bottom());
    // The next bubble goes on a page of its own, and the limit still holds.
    QVERIFY(core.printMsg(textMessage("after")));
    QCOMPARE(core.pageNo(), 3);
    QCOMPARE(core.lastPlaced().first().top(), c.top());
    QVERIFY(core.printMsg(textMessage(lines("tall again", 200))) == false);
    QCOMPARE(core.pageNo(), 3);
    QVERIFY(core.end());

    // However long a stored text, its bubble stays an image of bounded size.
    QPrinter unlimited(QPrinter::ScreenResolution);
    setupPdfPrinter(unlimited, m_tmp.filePath("huge.pdf"));
    PrintWAMsgsCore big(&unlimited, 0);
    big.begin();
    for (const QString& text : {QString("word ").repeated(200000), QString(1000000, QChar('W'))}) {
        QVERIFY(big.printMsg(textMessage(text, true)));
        const QRect r = big.lastPlaced().first();
        QVERIFY(r.height() > c.height() || r.width() > c.width());
        QVERIFY(r.height() < 10 * c.height());
        QVERIFY(r.width() < 4 * c.width());
    }
    QVERIFY(big.end());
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
