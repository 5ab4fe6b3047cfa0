#include "view/PrintedText.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QTextLayout>
#include <QTextOption>
#include <QUrl>

#include <cmath>

#include "common/emoji_replace.h"
#include "view/BubbleMarkup.h"

namespace {

// Noncharacters that never stand in a shown text: they enclose the code of an emoji
// picture in the text handed on by emoji_replace.
const QChar kPictureStart(0xFDD0);
const QChar kPictureEnd(0xFDD1);

// The picture of an emoji as the chat view decides it: its code between the two
// markers when the view shows a picture, else the text the view shows in its place.
QString pictureMarker(void*, QString code) {
    const QString shown = emoji_replace_handler(nullptr, code);
    if (shown.startsWith(QLatin1String("<img"))) return kPictureStart + code + kPictureEnd;
    return shown;
}

bool hasRightToLeft(const QString& text) {
    for (const QChar c : text) {
        const QChar::Direction d = c.direction();
        if (d == QChar::DirR || d == QChar::DirAL || d == QChar::DirRLE || d == QChar::DirRLO ||
            d == QChar::DirRLI)
            return true;
    }
    return false;
}

QString pictureKey(const QString& code, int height) {
    return QStringLiteral("emoji:%1@%2").arg(code).arg(height);
}

}  // namespace

QImage PrintedText::emojiPicture(const QString& code, int height) {
    // Loaded and scaled once per process and height; printing runs in the GUI thread.
    static QHash<QString, QImage> cache;
    const QString key = pictureKey(code, height);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd()) return *found;
    QImage picture(emojiPictureFile(code));
    if (!picture.isNull() && height > 0) picture = picture.scaledToHeight(height, Qt::SmoothTransformation);
    cache.insert(key, picture);
    return picture;
}

PrintedText::PrintedText(const QString& text, const QFont& font, int maxWidth) : m_doc(new QTextDocument) {
    m_doc->setUndoRedoEnabled(false);
    m_doc->setDefaultFont(font);
    m_doc->setDocumentMargin(0);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_doc->setDefaultTextOption(option);

    // The text as it is, each emoji picture an image one line of text high standing on
    // the baseline, as a picture in the chat view's text does.
    QString marked = text;
    marked.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    marked.replace(kPictureStart, QChar::ReplacementCharacter);
    marked.replace(kPictureEnd, QChar::ReplacementCharacter);
    marked = emoji_replace(marked, &pictureMarker, nullptr);
    const int lineHeight = QFontMetrics(font).height();
    QTextCursor cursor(m_doc.get());
    int at = 0;
    if (!marked.contains(kPictureStart)) {
        m_doc->setPlainText(marked);
        at = marked.size();
    }
    while (at < marked.size()) {
        const int start = marked.indexOf(kPictureStart, at);
        const int end = start < 0 ? -1 : marked.indexOf(kPictureEnd, start + 1);
        if (end < 0) {
            cursor.insertText(marked.mid(at));
            break;
        }
        if (start > at) cursor.insertText(marked.mid(at, start - at));
        const QString code = marked.mid(start + 1, end - start - 1);
        const QImage picture = emojiPicture(code, lineHeight);
        if (picture.isNull()) {
            cursor.insertText(QString(QChar::ReplacementCharacter));
        } else {
            const QString name = pictureKey(code, lineHeight);
            m_doc->addResource(QTextDocument::ImageResource, QUrl(name), picture);
            QTextImageFormat format;
            format.setName(name);
            format.setWidth(picture.width());
            format.setHeight(picture.height());
            cursor.insertImage(format);
        }
        at = end + 1;
    }

    m_doc->setTextWidth(qMax(1, maxWidth));
    const int width = qMin(int(std::ceil(m_doc->idealWidth())), qMax(1, maxWidth));
    // Text that runs from right to left is laid out again in the width the bubble gets,
    // so that it lines up with the bubble's own edge (the lines stay as they are).
    if (width < maxWidth && hasRightToLeft(marked)) m_doc->setTextWidth(qMax(1, width));
    m_size = QSize(text.isEmpty() ? 0 : width, int(std::ceil(m_doc->size().height())));

    QAbstractTextDocumentLayout* layout = m_doc->documentLayout();
    for (QTextBlock block = m_doc->begin(); block.isValid(); block = block.next()) {
        const qreal top = layout->blockBoundingRect(block).top();
        const QTextLayout* lines = block.layout();
        for (int i = 0; lines && i < lines->lineCount(); ++i) {
            const QTextLine line = lines->lineAt(i);
            m_lineEnds << int(std::ceil(top + line.y() + line.height()));
        }
    }
    if (m_lineEnds.isEmpty() || m_lineEnds.last() < m_size.height()) m_lineEnds << m_size.height();
}

PrintedText::~PrintedText() = default;

void PrintedText::draw(QPainter& painter, const QPoint& origin, int from, int to, const QColor& color) const {
    if (to <= from) return;
    painter.save();
    painter.translate(origin.x(), origin.y() - from);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, color);
    // Only the rows of the slice; glyphs may reach a little beyond the line's width.
    context.clip = QRectF(-8, from, m_size.width() + 16, to - from);
    painter.setClipRect(context.clip);
    m_doc->documentLayout()->draw(&painter, context);
    painter.restore();
}
