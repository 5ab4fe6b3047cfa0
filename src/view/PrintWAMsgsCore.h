#pragma once
// Printed chat pages: messages painted onto printer pages as chat bubbles, the way
// the chat looks on the phone. Incoming bubbles sit on the left, outgoing ones on
// the right, date separators and group events in the middle. Every bubble is first
// rendered into an image of its own size from the nine-patch pictures of "wabb" and
// then placed on the page; the page painter only measures heights and places images.
//
// GUI thread only (fonts, images and printers are GUI objects).
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QRect>
#include <QString>

#include "whatsapp/WARecords.h"

class QPrinter;

// The bubble set a bubble is drawn from. Any other value renders a null image.
enum BubbleType : int {
    BubbleCentred = 0,   // date separators and group events
    BubbleIncoming = 1,  // wide border on the left
    BubbleOutgoing = 2,  // wide border on the right
};

extern const QColor BG_COLOR;        // page background
extern const QColor MSG_TEXT_COLOR;  // message text
extern const QColor TIME_COLOR;      // time of day

// Copies of the application font at 12, 10 and 10 points.
QFont msgTextFont();
QFont timeTextFont();
QFont eventTextFont();

// The folder below which the "wabb" pictures lie (the executable's folder).
QDir g_bubbleSrcDir();

// The nine pictures of each bubble set, in the order top-left, top, top-right, left,
// centre, right, bottom-left, bottom, bottom-right; a missing file is a null image.
const QImage* R_PICS();
const QImage* BB1_PICS();
const QImage* BB2_PICS();

// Draws the nine pictures stretched over rect (right and bottom inclusive) with the
// border widths top, right, bottom, left. A null picture leaves its cell untouched.
void print_bubble(QPainter& painter, QRect const& rect, QImage const* pictures, int const* borders);

// A bubble around word-wrapped text, at most maxWidth wide (a word wider than that is
// broken), with each emoji that has a picture drawn as that picture at the text's
// height. time goes in the bottom corner, handle (in handleColor) above the text.
QImage text_bubble(QString text, int maxWidth, BubbleType type, QString time, QString handle,
                   QColor handleColor);

// text_bubble for a text that may be taller than a page: when the whole bubble is higher
// than maxHeight, parts of whole lines, the first at most firstMaxHeight high (0: as the
// others), the others at most maxHeight, all as wide as the whole bubble, the handle on
// the first and the time on the last. Empty for a type that has no bubble set.
QList<QImage> text_bubble_parts(QString text, int maxWidth, BubbleType type, QString time, QString handle,
                                QColor handleColor, int maxHeight, int firstMaxHeight);

// A bubble around a picture drawn at its own size; a null picture gives a null image.
QImage pm_bubble(QImage const& picture, BubbleType type, QString time, QString handle, QColor handleColor);

// A thumbnail file as printed: loaded as JPEG, else PNG, else the fallback picture
// "wabb/empty_photo.jpg", then scaled so that its longer side is 200. Null when
// nothing loads.
QImage printedThumbnail(const QString& path);

class PrintWAMsgsCore {
public:
    PrintWAMsgsCore(QPrinter* printer, int maxPages);
    PrintWAMsgsCore(const PrintWAMsgsCore&) = delete;
    PrintWAMsgsCore& operator=(const PrintWAMsgsCore&) = delete;

    // Measures the page, begins the painter and paints the first page's frame.
    void begin();
    // Room for a bubble of that height, on a new page when needed; false only when
    // the page limit forbids a new page.
    bool checkAndNextPage(int height, bool checkOnly);
    // A date separator when dt's date differs from the last one painted.
    bool printMsgDate(QDateTime const& dt);
    // The bubbles of one message; a text taller than a page continues on the next
    // pages. False (with nothing painted) when the message does not fit in the pages
    // the limit leaves; the first message of a run is printed whole all the same.
    bool printMsg(_Message msg);
    // Ends the painter, which finishes the last page.
    bool end();

    // True once begin() got the painter going on the printer.
    bool isActive() const { return m_began; }

    QRect contentRect() const { return m_contentRect; }
    int curY() const { return m_curY; }
    int pageNo() const { return m_pageNo; }
    QDate lastDate() const { return m_lastDate; }
    int maxPages() const { return m_maxPages; }
    int partIndex() const { return m_partIndex; }
    void setPartIndex(int index) { m_partIndex = index; }
    // Where the bubbles of the last printMsgDate or printMsg call went (page
    // coordinates; empty when nothing was drawn).
    const QList<QRect>& lastPlaced() const { return m_placed; }

private:
    int contentWidth() const { return m_contentRect.width(); }
    int spaceLeft() const { return m_contentRect.bottom() - m_curY + 1; }
    bool atPageLimit() const { return m_maxPages > 0 && m_pageNo >= m_maxPages; }
    void paintPageFrame();
    void startPage();
    void place(const QImage& image, int x);
    void placeCentred(const QImage& image);
    void placeBySide(const QImage& image, BubbleType side);
    QImage cardPicture(const QString& name, const QImage& small) const;
    bool printBubbles(const QList<QImage>& bubbles, BubbleType side);

    QPrinter* m_printer;
    QPainter m_painter;
    QRect m_contentRect;
    int m_curY = 0;
    int m_pageNo = 0;
    QDate m_lastDate;
    int m_maxPages;
    int m_partIndex = 0;
    bool m_began = false;
    int m_messagesPrinted = 0;
    QList<QRect> m_placed;
};
