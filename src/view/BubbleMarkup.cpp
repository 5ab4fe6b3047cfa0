/*
 * Builds the HTML of a chat view. showMessage() makes one bubble from frame cells, the sender's
 * handle, any quote, type-specific content from contentHtml() and the time. Text is escaped by
 * g_htmlEncode(), which also turns emoji codes into pictures under wabb/emoji through
 * emoji_replace_handler(); attribute values go through htmlAttrEncode(). Attachments are linked
 * through "atta:" URLs that carry the file path as hex and a suffix.
 */
#include "view/BubbleMarkup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "common/PrivateTempDir.h"
#include "common/SafePath.h"
#include "common/emoji_replace.h"

namespace {

QString bubbleFrame() {
    // The result is nine empty divs of class bb_bg plus a cell name, in row order from top left to
    // bottom right.
    static const char* const cells[] = {"top_left",    "top_middle",    "top_right",
                                        "middle_left", "middle_middle", "middle_right",
                                        "bottom_left", "bottom_middle", "bottom_right"};
    QString html;
    for (const char* cell : cells)
        html += QStringLiteral("<div class=\"bb_bg %1\"></div>").arg(QLatin1String(cell));
    return html;
}

// The text after the last dot of the file name; empty when it has none.
QString fileSuffix(const QString& path) {
    // Only the file name is searched, so a dot in a folder name does not count. "x.tar.gz" gives
    // "gz", and "/a.b/c" gives an empty suffix.
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QString contactCardHtml(const _Message* msg) {
    const _MediaItem& media = *msg->media;
    const QString prefix = media.vCardFileNamePrefix(msg->Z_PK);
    const QString temp = g_privateTempPath();
    QString photoFile, cardFile;
    // The files are written only when a private temp folder exists and the ".vcf" name passes the
    // safe-name check. Otherwise photoFile and cardFile stay empty, the picture falls back to
    // wabb/contact.png and the name is shown without a link.
    if (!temp.isEmpty() && safepath::isSafeFileName(prefix + QStringLiteral(".vcf"))) {
        photoFile = QDir(temp).absoluteFilePath(prefix + QStringLiteral(".jpg"));
        cardFile = QDir(temp).absoluteFilePath(prefix + QStringLiteral(".vcf"));
        media.saveVCard(photoFile, cardFile);
    }
    QString html = QStringLiteral("<div style=\"text-align:left; min-width:150px;\">");
    html += QStringLiteral("<img width=\"64\" src=\"%1\" style=\"display:block; float:left;margin:5px;\"/>")
                .arg(htmlAttrEncode(imgSrcUrlPath(photoFile, QStringLiteral("wabb/contact.png"))));
    const QString name = g_htmlEncode(media.vcardDisplayName());
    if (!cardFile.isEmpty())
        html += QStringLiteral("<div><a href=\"%1\">%2</a></div>")
                    .arg(htmlAttrEncode(QUrl::fromLocalFile(cardFile).toString()), name);
    else
        html += QStringLiteral("<div>%1</div>").arg(name);
    html += QStringLiteral("<div class=\"clear\"></div></div>");
    return html;
}

QString contentHtml(const _Message* msg) {
    const _MediaItem* media = msg->media.data();
    // Each media type returns an empty string when the message has no media; any other type shows
    // its escaped text.
    switch (msg->ZMESSAGETYPE) {
        case WAMsgImage:
        case WAMsgVideo:
        case WAMsgGif: {
            if (!media) return QString();
            // An image gets a 200-pixel box and "jpg" as its default suffix; video and GIF get 128
            // pixels and "mp4".
            const bool image = msg->ZMESSAGETYPE == WAMsgImage;
            const QUrl link =
                mediaAttachmentLink(*media, image ? QStringLiteral("jpg") : QStringLiteral("mp4"));
            QString html = QStringLiteral("<div>") +
                           imgClickableHtml(link, media->thumbPath, image ? 200 : 128, QString()) +
                           QStringLiteral("</div>");
            if (!media->ZTITLE.isEmpty())
                html += QStringLiteral("<div>%1</div>").arg(g_htmlEncode(media->ZTITLE));
            return html;
        }
        case WAMsgAudio: {
            if (!media) return QString();
            const QUrl link = mediaAttachmentLink(*media, QStringLiteral("aac"));
            const int secs = media->ZMOVIEDURATION;
            // The duration is shown as minutes and seconds: 125 seconds shows as "2' 5''".
            return QStringLiteral("<img width=\"32px\" src=\"wabb/voice.png\" align=\"middle\" />") +
                   QStringLiteral("<a href=\"%1\">%2</a>")
                       .arg(htmlAttrEncode(link.toString()),
                            QStringLiteral("%1' %2''").arg(secs / 60).arg(secs % 60));
        }
        case WAMsgContact:
            if (!media) return QString();
            return contactCardHtml(msg);
        case WAMsgLocation: {
            if (!media) return QString();
            return QStringLiteral("<div style=\"text-align:left; min-width:150px;\">") +
                   QStringLiteral(
                       "<img width=\"64\" src=\"%1\" style=\"display:block; float:left;margin:5px;\"/>")
                       .arg(htmlAttrEncode(
                           imgSrcUrlPath(media->thumbPath, QStringLiteral("wabb/empty_photo.jpg")))) +
                   QStringLiteral("<div>%1</div>").arg(g_htmlEncode(media->ZVCARDNAME)) +
                   QStringLiteral("<div class=\"clear\"></div></div>");
        }
        case WAMsgDocument:
            if (!media) return QString();
            // The name may come from the store: escaped like any other text.
            return QStringLiteral("<a href=\"%1\">Document: %2</a>")
                .arg(htmlAttrEncode(attachmentLink(media->displayPath, QString()).toString()),
                     g_htmlEncode(media->documentName()));
        case WAMsgSticker:
            if (!media) return QString();
            // A sticker link carries an empty suffix, unlike the image, video and audio links.
            return QStringLiteral("<a href=\"%1\">[STICKER]</a>")
                .arg(htmlAttrEncode(attachmentLink(media->displayPath, QString()).toString()));
        default:
            return g_htmlEncode(msg->ZTEXT);
    }
}

}  // namespace

// This is an absolute path, used to check whether a picture exists. emojiPictureAddress() is the
// relative form written into the HTML.
QString wabbDirPath() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/wabb");
}

QString emojiPictureAddress(const QString& code) {
    return QStringLiteral("wabb/emoji/") + code + QStringLiteral(".png");
}

QString emojiPictureFile(const QString& code) {
    return wabbDirPath() + QStringLiteral("/emoji/") + code + QStringLiteral(".png");
}

QString emoji_replace_handler(void*, QString code) {
    // A code is hexadecimal code points joined by "-". A part counts as plain only when it
    // round-trips through QString::number(cp, 16).toUpper(): "1F600" passes, while "1f600" and
    // "01F600" fail. For "1F1FA-1F1F8" with no picture of its own, each part is handled alone.
    const QStringList parts = code.split(QLatin1Char('-'));
    if (parts.size() > 1) {
        // A sequence: its own picture, or else each of its code points as a single emoji.
        bool plain = true;
        for (const QString& part : parts) {
            bool ok = false;
            const uint cp = part.toUInt(&ok, 16);
            plain = plain && ok && part == QString::number(cp, 16).toUpper() && cp <= 0x10FFFF;
        }
        if (!plain) return QString();
        if (QFileInfo(emojiPictureFile(code)).isFile())
            return QStringLiteral("<img src=\"%1\" />").arg(htmlAttrEncode(emojiPictureAddress(code)));
        QString out;
        for (const QString& part : parts) out += emoji_replace_handler(nullptr, part);
        return out;
    }
    bool ok = false;
    const uint cp = code.toUInt(&ok, 16);
    // Only a plain hexadecimal code names a file; anything else stays text.
    const bool plain = ok && !code.isEmpty() && code == QString::number(cp, 16).toUpper();
    if (plain && QFileInfo(emojiPictureFile(code)).isFile())
        return QStringLiteral("<img src=\"%1\" />").arg(htmlAttrEncode(emojiPictureAddress(code)));
    // A code that is not a picture name but is a valid number up to 0x10FFFF becomes that one
    // character: "1f600" gives U+1F600 as text. An unparsable or out-of-range code gives an empty
    // string.
    if (!ok || cp > 0x10FFFF) return QString();
    return QString::fromUcs4(&cp, 1);
}

QString g_htmlEncode(QString text) {
    // "&" is replaced first, so the entities added for "<" and ">" are not escaped again. Newlines
    // become "<br/>" after escaping so the tag survives, and emoji replacement runs last on the
    // escaped text.
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    text.replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
    return emoji_replace(text, emoji_replace_handler, nullptr);
}

// This also escapes both quote characters, so the value cannot end a quoted attribute.
QString htmlAttrEncode(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
            case '&':
                out += QStringLiteral("&amp;");
                break;
            case '<':
                out += QStringLiteral("&lt;");
                break;
            case '>':
                out += QStringLiteral("&gt;");
                break;
            case '"':
                out += QStringLiteral("&quot;");
                break;
            case '\'':
                out += QStringLiteral("&#39;");
                break;
            default:
                out += c;
        }
    }
    return out;
}

QString showCenterInfo(const QString& text) {
    return QStringLiteral("<div style=\"text-align:center; margin-bottom:10px;\"><div class=\"r\">") +
           bubbleFrame() + g_htmlEncode(text) + QStringLiteral("</div><div class=\"clear\"></div></div>");
}

QString showMessage(const _Message* msg) {
    if (!msg) return QString();
    // A message with ZISFROMME 0 gets class bb1, and any other value gets bb2.
    QString html = QStringLiteral("<div class=\"%1\">").arg(msg->ZISFROMME == 0 ? "bb1" : "bb2");
    html += bubbleFrame();
    if (msg->member) {
        html +=
            QStringLiteral("<div class=\"handle\" style=\"color:%0\">%1</div><div class=\"clear\"></div>")
                .arg(genColor(int(msg->member->Z_PK)).name(), g_htmlEncode(msg->member->displayName(false)));
    }
    if (msg->media && !msg->media->quoted.isEmpty())
        html +=
            QStringLiteral("<div>") + g_htmlEncode(msg->media->quoted.summary()) + QStringLiteral("</div>");
    html += contentHtml(msg);
    html += QStringLiteral("<div class=\"bb_time\">%1</div>")
                .arg(dtFromTimestamp(msg->ZMESSAGEDATE).time().toString(QStringLiteral("hh:mm ap")));
    html += QStringLiteral("</div><div class=\"clear\"></div>");
    return html;
}

QString imgSrcUrlPath(const QString& path, const QString& fallback) {
    if (!path.isEmpty() && QFileInfo(path).isFile()) return QUrl::fromLocalFile(path).toString();
    return fallback;
}

QString imgClickableHtml(const QUrl& link, const QString& imagePath, int maxSize, const QString& extra) {
    const QString src = imagePath.startsWith(QLatin1String("http://"))
                            ? imagePath
                            : imgSrcUrlPath(imagePath, QStringLiteral("wabb/empty_photo.jpg"));
    return QStringLiteral("<a href=\"%1\"><img style=\"max-width:%2px;max-height:%3px;\" src=\"%4\" %5/></a>")
        .arg(htmlAttrEncode(link.toString()), QString::number(maxSize), QString::number(maxSize),
             htmlAttrEncode(src), extra);
}

QUrl attachmentLink(const QString& path, const QString& suffix) {
    // The path is sent as the hex of its UTF-8 bytes so any character survives the URL: "a.jpg"
    // becomes ph=612e6a7067. The suffix is percent-encoded.
    return QUrl(QStringLiteral("atta:///?ph=%1&sf=%2")
                    .arg(QString::fromLatin1(path.toUtf8().toHex()),
                         QString::fromUtf8(QUrl::toPercentEncoding(suffix))));
}

QUrl mediaAttachmentLink(const _MediaItem& media, const QString& defaultSuffix) {
    // The suffix comes from the display path when it has one: "clip.MOV" gives "MOV", while "clip"
    // with default "mp4" gives "mp4".
    QString suffix = fileSuffix(media.displayPath);
    if (suffix.isEmpty()) suffix = defaultSuffix;
    return attachmentLink(media.displayPath, suffix);
}
