#include "view/PrintWAMsgsCore.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QMarginsF>
#include <QPageLayout>
#include <QPrinter>
#include <QTextOption>

#include <array>

#include "common/PrivateTempDir.h"
#include "view/PrintedText.h"

const QColor BG_COLOR(239, 233, 223);
const QColor MSG_TEXT_COLOR(0, 0, 0);
const QColor TIME_COLOR(192, 188, 188);

namespace {

const QColor kPageNumberColor(146, 146, 165);
const QColor kCardColor(255, 255, 255);

// Border widths and paddings, each in the order top, right, bottom, left.
const int R_BORDER_WIDTH[4] = {5, 7, 7, 7};
const int R_PADDINGS[4] = {5, 15, 7, 15};
const int BB1_BORDER_WIDTH[4] = {6, 7, 19, 22};
const int BB1_PADDINGS[4] = {8, 7, 8, 22};
const int BB2_BORDER_WIDTH[4] = {7, 19, 19, 8};
const int BB2_PADDINGS[4] = {8, 22, 8, 9};

const int kBubbleGap = 10;     // space below every bubble
const int kRowGap = 5;         // space added to the handle and time rows
const int kPrintedSide = 200;  // longer side of a printed picture
const int kCardPhotoSide = 64;
const int kCardTextLeft = 72;
// No bubble image grows beyond these, however long a stored text is: a page shows
// far less of a bubble than this, and the image is held in memory whole.
const int kMaxBubbleWidth = 2048;
const int kMaxBubbleHeight = 8192;

struct BubbleSet {
    const QImage* pictures;
    const int* borders;
    const int* paddings;
    QFont font;
    int minWidth;
    int minHeight;
};

// False for a type that has no set.
bool bubbleSet(BubbleType type, BubbleSet* set) {
    switch (type) {
        case BubbleCentred:
            *set = {R_PICS(), R_BORDER_WIDTH, R_PADDINGS, eventTextFont(), 80, 20};
            return true;
        case BubbleIncoming:
            *set = {BB1_PICS(), BB1_BORDER_WIDTH, BB1_PADDINGS, msgTextFont(), 150, 16};
            return true;
        case BubbleOutgoing:
            *set = {BB2_PICS(), BB2_BORDER_WIDTH, BB2_PADDINGS, msgTextFont(), 150, 16};
            return true;
    }
    return false;
}

QFont sizedFont(const QFont& base, int pointSize) {
    QFont font = base;
    font.setPointSize(pointSize);
    return font;
}

using PictureSet = std::array<QImage, 9>;

PictureSet loadPictureSet(const char* prefix) {
    PictureSet set;
    const QDir dir = g_bubbleSrcDir();
    for (int i = 0; i < 9; ++i)
        set[i] = QImage(dir.filePath(
            QStringLiteral("wabb/%1_%2.png").arg(QLatin1String(prefix)).arg(i + 1, 2, 10, QLatin1Char('0'))));
    return set;
}

// A picture file loaded as JPEG, else as PNG, else the fallback of "wabb" in any format.
QImage loadPicture(const QString& path, const QString& fallback) {
    QImage image;
    if (!path.isEmpty() && !image.load(path, "JPEG")) image.load(path, "PNG");
    if (image.isNull()) image.load(g_bubbleSrcDir().filePath(fallback));
    return image;
}

// The parts of a bubble that are the same for text and pictures: the size around a
// body of bodyWidth x bodyHeight, and where the body goes.
struct BubbleFrame {
    int width = 0;
    int height = 0;
    int bodyTop = 0;
    int handleHeight = 0;
    int timeWidth = 0;
    int timeHeight = 0;
};

BubbleFrame frameFor(const BubbleSet& set, int bodyWidth, int bodyHeight, const QString& time,
                     const QString& handle) {
    const int pt = set.paddings[0], pr = set.paddings[1], pb = set.paddings[2], pl = set.paddings[3];
    BubbleFrame f;
    f.width = qMax(bodyWidth + pl + pr, set.minWidth);
    f.height = qMax(bodyHeight + pt + pb, set.minHeight);
    f.bodyTop = pt;
    if (!time.isEmpty()) {
        const QRect r = QFontMetrics(timeTextFont()).boundingRect(time);
        f.timeWidth = r.width();
        f.timeHeight = r.height();
        f.width = qMax(f.width, f.timeWidth);
        f.height += f.timeHeight + kRowGap;
    }
    if (!handle.isEmpty()) {
        f.handleHeight = QFontMetrics(msgTextFont()).boundingRect(handle).height();
        f.bodyTop += f.handleHeight + kRowGap;
        f.height += f.handleHeight + kRowGap;
    }
    f.width = qMin(f.width, kMaxBubbleWidth);
    f.height = qMin(f.height, kMaxBubbleHeight);
    return f;
}

// The bubble image with its frame, handle and time; the caller draws the body.
QImage paintFrame(const BubbleSet& set, const BubbleFrame& f, const QString& time, const QString& handle,
                  const QColor& handleColor, QPainter& painter) {
    QImage image(f.width, f.height, QImage::Format_ARGB32);
    image.fill(BG_COLOR);
    painter.begin(&image);
    print_bubble(painter, QRect(0, 0, f.width, f.height), set.pictures, set.borders);
    const int pt = set.paddings[0], pr = set.paddings[1], pl = set.paddings[3];
    if (!handle.isEmpty()) {
        painter.setFont(set.font);
        painter.setPen(handleColor);
        painter.drawText(QRect(QPoint(pl, pt), QPoint(f.width - 1 - pr, pt + f.handleHeight + kRowGap - 1)),
                         Qt::TextSingleLine | Qt::AlignTop, handle);
    }
    if (!time.isEmpty()) {
        painter.setFont(timeTextFont());
        painter.setPen(TIME_COLOR);
        painter.drawText(QPoint(f.width - 1 - pr - f.timeWidth, f.height - 1 - f.timeHeight + kRowGap), time);
    }
    return image;
}

// A text bubble of the lines of body between y = from and y = to, at least width wide.
QImage textPart(const BubbleSet& set, const PrintedText& body, int from, int to, int width,
                const QString& time, const QString& handle, const QColor& handleColor) {
    BubbleFrame f = frameFor(set, body.size().width(), to - from, time, handle);
    f.width = qMin(qMax(f.width, width), kMaxBubbleWidth);
    QPainter painter;
    QImage image = paintFrame(set, f, time, handle, handleColor, painter);
    // What a bubble of the largest size cannot hold is cut at its bottom.
    const int shown = qMin(to, from + f.height - f.bodyTop);
    body.draw(painter, QPoint(set.paddings[3], f.bodyTop), from, shown, MSG_TEXT_COLOR);
    painter.end();
    return image;
}

}  // namespace

QFont msgTextFont() {
    static const QFont base = QApplication::font();
    return sizedFont(base, 12);
}

QFont timeTextFont() {
    static const QFont base = QApplication::font();
    return sizedFont(base, 10);
}

QFont eventTextFont() {
    static const QFont base = QApplication::font();
    return sizedFont(base, 10);
}

QDir g_bubbleSrcDir() {
    static const QDir dir(QCoreApplication::applicationDirPath());
    return dir;
}

const QImage* R_PICS() {
    static const PictureSet set = loadPictureSet("r");
    return set.data();
}

const QImage* BB1_PICS() {
    static const PictureSet set = loadPictureSet("bb1");
    return set.data();
}

const QImage* BB2_PICS() {
    static const PictureSet set = loadPictureSet("bb2");
    return set.data();
}

void print_bubble(QPainter& painter, QRect const& rect, QImage const* pictures, int const* borders) {
    const int bt = borders[0], br = borders[1], bb = borders[2], bl = borders[3];
    const int left = rect.left(), top = rect.top(), right = rect.right(), bottom = rect.bottom();
    const int colX[3] = {left, left + bl, right - br};
    const int colW[3] = {bl, right - (left + bl) - br + 1, br};
    const int rowY[3] = {top, top + bt, bottom - bb};
    const int rowH[3] = {bt, bottom - (top + bt) - bb + 1, bb};
    for (int k = 0; k < 9; ++k) {
        const QImage& picture = pictures[k];
        const int row = k / 3, col = k % 3;
        // A bubble smaller than its borders has cells of no size: nothing to fill.
        if (picture.isNull() || colW[col] <= 0 || rowH[row] <= 0) continue;
        painter.drawImage(QRect(colX[col], rowY[row], colW[col], rowH[row]), picture, picture.rect());
    }
}

QImage text_bubble(QString text, int maxWidth, BubbleType type, QString time, QString handle,
                   QColor handleColor) {
    BubbleSet set;
    if (!bubbleSet(type, &set)) return QImage();
    const PrintedText body(text, set.font, maxWidth - set.paddings[1] - set.paddings[3]);
    return textPart(set, body, 0, body.size().height(), 0, time, handle, handleColor);
}

QList<QImage> text_bubble_parts(QString text, int maxWidth, BubbleType type, QString time, QString handle,
                                QColor handleColor, int maxHeight, int firstMaxHeight) {
    BubbleSet set;
    if (!bubbleSet(type, &set)) return {};
    const PrintedText body(text, set.font, maxWidth - set.paddings[1] - set.paddings[3]);
    const int total = body.size().height();
    const int padding = set.paddings[0] + set.paddings[2];
    const BubbleFrame whole = frameFor(set, body.size().width(), 0, time, handle);
    const int handleRow = handle.isEmpty() ? 0 : whole.handleHeight + kRowGap;
    const int timeRow = time.isEmpty() ? 0 : whole.timeHeight + kRowGap;
    const auto height = [&](int bodyHeight, bool first, bool last) {
        return qMax(bodyHeight + padding, set.minHeight) + (first ? handleRow : 0) + (last ? timeRow : 0);
    };
    if (maxHeight <= 0 || height(total, true, true) <= maxHeight)
        return {textPart(set, body, 0, total, 0, time, handle, handleColor)};

    // Taller than a page: parts of whole lines, the first as high as firstMaxHeight at
    // most, the others as a page, all as wide as the whole bubble; the handle heads the
    // first, the time ends the last.
    QList<QImage> parts;
    const QVector<int>& ends = body.lineEnds();
    int from = 0;
    int next = 0;  // index in ends of the first line not yet in a part
    for (bool first = true;; first = false) {
        const int room = first && firstMaxHeight > 0 ? qMin(firstMaxHeight, maxHeight) : maxHeight;
        if (height(total - from, first, true) <= room) {
            parts << textPart(set, body, from, total, whole.width, time, first ? handle : QString(),
                              handleColor);
            break;
        }
        // As many lines as fit, leaving at least one for the last part.
        int to = from;
        while (next + 1 < ends.size() && height(ends[next] - from, first, false) <= room) to = ends[next++];
        if (to == from) to = ends[next++];  // a line higher than a page stands alone
        parts << textPart(set, body, from, to, whole.width, QString(), first ? handle : QString(),
                          handleColor);
        from = to;
        if (next >= ends.size()) break;
    }
    return parts;
}

QImage pm_bubble(QImage const& picture, BubbleType type, QString time, QString handle, QColor handleColor) {
    if (picture.isNull()) return picture;
    BubbleSet set;
    if (!bubbleSet(type, &set)) return QImage();
    const BubbleFrame f = frameFor(set, picture.width(), picture.height(), time, handle);

    QPainter painter;
    QImage image = paintFrame(set, f, time, handle, handleColor, painter);
    painter.drawImage(set.paddings[3], f.bodyTop, picture);
    painter.end();
    return image;
}

QImage printedThumbnail(const QString& path) {
    const QImage image = loadPicture(path, QStringLiteral("wabb/empty_photo.jpg"));
    if (image.isNull()) return image;
    return image.width() > image.height() ? image.scaledToWidth(kPrintedSide, Qt::FastTransformation)
                                          : image.scaledToHeight(kPrintedSide, Qt::FastTransformation);
}

PrintWAMsgsCore::PrintWAMsgsCore(QPrinter* printer, int maxPages)
    : m_printer(printer), m_maxPages(maxPages) {}

void PrintWAMsgsCore::begin() {
    const QPageLayout layout = m_printer->pageLayout();
    const QMarginsF margins = layout.margins(QPageLayout::Point);
    const QRect page = layout.paintRectPixels(m_printer->resolution());
    // The painter's origin is the page rectangle's corner, so the content lies inside
    // it by the margins once more.
    m_contentRect =
        QRect(int(margins.left()), int(margins.top()), int(page.width() - margins.left() - margins.right()),
              int(page.height() - margins.top() - margins.bottom()));
    m_curY = m_contentRect.top();
    m_pageNo = 1;
    m_began = m_painter.begin(m_printer);
    if (!m_began) return;
    paintPageFrame();
}

void PrintWAMsgsCore::paintPageFrame() {
    if (!m_began) return;
    m_painter.fillRect(m_contentRect, BG_COLOR);
    m_painter.setFont(msgTextFont());
    m_painter.setPen(kPageNumberColor);
    m_painter.drawText(QRect(m_contentRect.left(), m_contentRect.bottom() + 2, m_contentRect.width(), 18),
                       Qt::AlignRight, QString::number(m_maxPages * m_partIndex + m_pageNo));
}

bool PrintWAMsgsCore::checkAndNextPage(int height, bool checkOnly) {
    if (height <= spaceLeft()) return true;
    if (atPageLimit()) return false;
    if (checkOnly) return true;
    startPage();
    return true;
}

void PrintWAMsgsCore::startPage() {
    if (m_began) m_printer->newPage();
    m_curY = m_contentRect.top();
    ++m_pageNo;
    paintPageFrame();
}

void PrintWAMsgsCore::place(const QImage& image, int x) {
    if (m_began) m_painter.drawImage(x, m_curY, image);
    m_placed.append(QRect(x, m_curY, image.width(), image.height()));
    m_curY += image.height() + kBubbleGap;
}

void PrintWAMsgsCore::placeCentred(const QImage& image) {
    place(image, m_contentRect.left() + (contentWidth() - image.width()) / 2);
}

void PrintWAMsgsCore::placeBySide(const QImage& image, BubbleType side) {
    if (side == BubbleCentred) {
        placeCentred(image);
        return;
    }
    place(image, side == BubbleOutgoing ? m_contentRect.right() - image.width() : m_contentRect.left());
}

bool PrintWAMsgsCore::printMsgDate(QDateTime const& dt) {
    m_placed.clear();
    const QDate date = dt.date();
    if (date == m_lastDate) return true;
    const QImage image = text_bubble(date.toString(QStringLiteral("dd MMM yyyy")), int(0.8 * contentWidth()),
                                     BubbleCentred, QString(), QString(), QColor());
    if (!checkAndNextPage(image.height(), false)) return false;
    placeCentred(image);
    m_lastDate = date;
    return true;
}

QImage PrintWAMsgsCore::cardPicture(const QString& name, const QImage& small) const {
    const int boxWidth = int(0.8 * contentWidth()) - kCardPhotoSide;
    // The name as every printed text: long words broken, emoji as pictures.
    const PrintedText text(name, msgTextFont(), boxWidth);
    const int width = qMin(text.size().width(), kMaxBubbleWidth - kCardTextLeft);
    const int height = qMin(qMax(text.size().height(), kCardPhotoSide), kMaxBubbleHeight);

    QImage card(kCardTextLeft + width, height, QImage::Format_ARGB32);
    card.fill(kCardColor);
    QPainter painter(&card);
    if (!small.isNull())
        painter.drawImage(
            0, 0,
            small.scaled(kCardPhotoSide, kCardPhotoSide, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    // Centred beside the picture.
    const int shown = qMin(text.size().height(), height);
    text.draw(painter, QPoint(kCardTextLeft, (height - shown) / 2), 0, shown, MSG_TEXT_COLOR);
    return card;
}

bool PrintWAMsgsCore::printBubbles(const QList<QImage>& bubbles, BubbleType side) {
    // The pages the bubbles take beyond the current one, placed as below.
    int y = m_curY;
    int newPages = 0;
    for (const QImage& b : bubbles) {
        if (b.isNull()) continue;
        if (b.height() > m_contentRect.bottom() - y + 1) {
            ++newPages;
            y = m_contentRect.top();
        }
        y += b.height() + kBubbleGap;
    }
    // A message is printed whole or not at all. Only the first message of a run may go
    // beyond its page limit: a message longer than a whole run is printed all the same.
    if (m_maxPages > 0 && m_pageNo + newPages > m_maxPages && m_messagesPrinted > 0) return false;
    for (const QImage& b : bubbles) {
        if (b.isNull()) continue;
        if (!checkAndNextPage(b.height(), false)) startPage();
        placeBySide(b, side);
    }
    ++m_messagesPrinted;
    return true;
}

bool PrintWAMsgsCore::printMsg(_Message msg) {
    m_placed.clear();
    const QString time = dtFromTimestamp(msg.ZMESSAGEDATE).toString(QStringLiteral("hh:mm ap"));
    const BubbleType side = msg.ZISFROMME != 0 ? BubbleOutgoing : BubbleIncoming;
    const QString handle = msg.member ? msg.member->displayName(false) : QString();
    const QColor color = msg.member ? genColor(int(msg.member->Z_PK)) : QColor();
    const int maxWidth = int(0.8 * contentWidth());
    const int pageHeight = m_contentRect.height();
    // A text taller than a page begins in the room left on this page, when that is not
    // a mere strip, and goes on on the next pages.
    const int room = spaceLeft() >= pageHeight / 4 ? spaceLeft() : pageHeight;
    const _MediaItem* media = msg.media.data();
    // A text in bubbles that each fit on a page; first: the message's first bubble.
    const auto text = [&](const QString& body, BubbleType type, const QString& bubbleTime,
                          const QString& bubbleHandle, bool first) {
        return text_bubble_parts(body, maxWidth, type, bubbleTime, bubbleHandle,
                                 bubbleHandle.isEmpty() ? QColor() : color, pageHeight,
                                 first ? room : pageHeight);
    };
    QList<QImage> quote;
    if (media && !media->quoted.isEmpty()) quote = text(media->quoted.summary(), side, time, handle, true);

    switch (msg.ZMESSAGETYPE) {
        case WAMsgImage:
        case WAMsgVideo:
        case WAMsgGif: {
            if (!media) return printBubbles({}, side);
            const QImage picture = printedThumbnail(media->thumbPath);
            QList<QImage> bubbles = quote;
            bubbles << pm_bubble(picture, side, time, handle, color);
            if (!media->ZTITLE.isEmpty()) bubbles << text(media->ZTITLE, side, time, handle, false);
            return printBubbles(bubbles, side);
        }
        case WAMsgContact:
        case WAMsgLocation: {
            QImage card;
            if (media) {
                QString name;
                QImage small;
                if (msg.ZMESSAGETYPE == WAMsgContact) {
                    name = media->vcardDisplayName();
                    QString photo;
                    const QString tmp = g_privateTempPath();
                    if (!tmp.isEmpty()) {
                        const QString prefix = media->vCardFileNamePrefix(msg.Z_PK);
                        photo = QDir(tmp).filePath(prefix + QStringLiteral(".jpg"));
                        media->saveVCard(photo, QDir(tmp).filePath(prefix + QStringLiteral(".vcf")));
                    }
                    if (photo.isEmpty() || !small.load(photo, "JPEG"))
                        small.load(g_bubbleSrcDir().filePath(QStringLiteral("wabb/contact.png")));
                } else {
                    name = media->ZVCARDNAME;
                    small = loadPicture(media->thumbPath, QStringLiteral("wabb/empty_photo.jpg"));
                }
                card = pm_bubble(cardPicture(name, small), side, time, handle, color);
            }
            return printBubbles(quote << card, side);
        }
        case WAMsgGroupEvent:
            return printBubbles(text(msg.summary(), BubbleCentred, QString(), QString(), true),
                                BubbleCentred);
        default:
            return printBubbles(text(msg.summary(), side, time, handle, true), side);
    }
}

bool PrintWAMsgsCore::end() {
    if (!m_painter.isActive()) return false;
    return m_painter.end();
}
