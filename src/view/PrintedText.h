#pragma once
// The text of a printed bubble, laid out in lines: wrapped at word boundaries, a word
// wider than the box broken where it must (so that every character stays on the page),
// and every emoji that the chat view shows as a picture drawn as that picture, at the
// height of the text. A long text can be drawn in slices that end between lines, so
// that a bubble taller than a page continues on the next one.
//
// GUI thread only (fonts and pictures).
#include <QColor>
#include <QFont>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVector>

#include <memory>

class QPainter;
class QTextDocument;

class PrintedText {
public:
    // Lays text out in font, in lines of at most maxWidth.
    PrintedText(const QString& text, const QFont& font, int maxWidth);
    ~PrintedText();
    PrintedText(const PrintedText&) = delete;
    PrintedText& operator=(const PrintedText&) = delete;

    // Width of the widest line (whole pixels, never more than maxWidth) and height of
    // all lines; an empty text is one empty line high.
    QSize size() const { return m_size; }
    // The y at which each line ends, from the first line to the last; the last is the
    // height.
    const QVector<int>& lineEnds() const { return m_lineEnds; }
    // Draws the lines between y = from and y = to (both at line ends, or 0) with the
    // point at y = from placed at origin.
    void draw(QPainter& painter, const QPoint& origin, int from, int to, const QColor& color) const;

    // The emoji picture of code (file name without ".png" in the emoji folder of
    // "wabb") at the given height; null when there is none.
    static QImage emojiPicture(const QString& code, int height);

private:
    std::unique_ptr<QTextDocument> m_doc;
    QSize m_size;
    QVector<int> m_lineEnds;
};
