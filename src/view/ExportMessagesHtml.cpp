/*
 * Writes one chat's messages as an XHTML page and copies their attachments and emoji pictures into
 * a "files" folder beside it. init opens the page and writes its head. write is then called for
 * each message and adds a date note when the day changes, a bubble for the message types it shows,
 * and a note for group events. uninit closes the body and the file, and write failures throw
 * std::runtime_error. Attachments are copied under free names through a FreeNameFolder and emoji
 * pictures into one emoji folder; each file or folder these copies create goes to noteCreated, and
 * each failed copy goes to m_failures while the export goes on.
 */
#include "view/ExportMessagesHtml.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>
#include <QUrl>

#include <stdexcept>

#include "common/AppConstants.h"
#include "common/DiskFull.h"
#include "common/FileUtils.h"
#include "common/SafePath.h"
#include "view/BubbleMarkup.h"
#include "view/ExportFileCopy.h"

namespace {

// The nine background cells of a bubble's frame, built once and shared by every bubble and note.
const QString& frameCells() {
    static const QString cells = QStringLiteral(
        "<div class=\"bb_bg top_left\"></div><div class=\"bb_bg top_middle\"></div>"
        "<div class=\"bb_bg top_right\"></div><div class=\"bb_bg middle_left\"></div>"
        "<div class=\"bb_bg middle_middle\"></div><div class=\"bb_bg middle_right\"></div>"
        "<div class=\"bb_bg bottom_left\"></div><div class=\"bb_bg bottom_middle\"></div>"
        "<div class=\"bb_bg bottom_right\"></div>");
    return cells;
}

// The address of a file in "files", as an attribute value: the name percent-encoded,
// so that "#", "?", "%" or a space in it still names the file.
QString filesAddress(const QString& name) {
    // Parentheses stay as they are, so "(N)" names remain readable. For example, "a b#.jpg"
    // becomes "files/a%20b%23.jpg".
    return htmlAttrEncode(QStringLiteral("files/") +
                          QString::fromLatin1(QUrl::toPercentEncoding(name, QByteArrayLiteral("()"))));
}

// A thumbnail that links to its media file; without a file to link to, the picture alone.
QString thumbnailLink(const QString& href, const QString& src, int maxSize) {
    // Callers pass href and src as produced by filesAddress, which has already escaped them for
    // the attribute.
    const QString img =
        QStringLiteral("<img style=\"max-width:%1px;max-height:%1px;\" src=\"%2\" />").arg(maxSize).arg(src);
    if (href.isEmpty()) return img;
    return QStringLiteral("<a href=\"%1\" target=\"_blank\">%2</a>").arg(href, img);
}

std::runtime_error writeError(const QFile& file) {
    return std::runtime_error(
        QStringLiteral("%1: %2").arg(file.fileName(), g_fileErrorText(file)).toUtf8().toStdString());
}

// The start of the tag g_htmlEncode writes for an emoji picture. encode rewrites it to point into
// the export's own emoji folder.
const QString kEmojiPrefix = QStringLiteral("<img src=\"wabb/emoji/");

}  // namespace

// m_timeTexts has one entry per minute of the day (1440), and timeText fills them lazily. The
// files folder is made before any copy is tried.
ExportMessagesHtml::ExportMessagesHtml(QDir const& outDir_, QString fileName, bool handlesAlways_)
    : outDir(outDir_),
      filesDir(outDir_.absoluteFilePath(QStringLiteral("files"))),
      file(outDir_.absoluteFilePath(fileName)),
      handlesAlways(handlesAlways_),
      m_names(filesDir.absolutePath()),
      m_timeTexts(24 * 60) {
    if (!filesDir.exists()) QDir().mkpath(filesDir.absolutePath());
}

// Pushes out any text still buffered when uninit did not run, then detaches the stream from the
// file.
ExportMessagesHtml::~ExportMessagesHtml() {
    if (file.isOpen()) stream.flush();
    stream.setDevice(nullptr);
}

void ExportMessagesHtml::noteCreated(const QString& path, bool folder) {
    if (m_created) m_created(path, folder);
}

void ExportMessagesHtml::endLine() {
    stream << '\n';
}

// Restarts the timer that write checks, then flushes. An error on either the stream or the file
// throws with the file's name.
void ExportMessagesHtml::flushThrow() {
    sinceFlush.start();
    stream.flush();
    if (stream.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) throw writeError(file);
}

// Must run before write, and it empties any existing page. The head is flushed at once, so a page
// that cannot be written fails here, before any message.
void ExportMessagesHtml::init() {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(file.errorString().toUtf8().toStdString());
    stream.setDevice(&file);
    // UTF-8 without a byte order mark, matching the charset the meta tag declares.
    stream.setCodec(QTextCodec::codecForName("UTF-8"));
    stream.setGenerateByteOrderMark(false);
    stream << QStringLiteral(
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">");
    endLine();
    stream << QStringLiteral("<html xmlns=\"http://www.w3.org/1999/xhtml\">");
    endLine();
    stream << QStringLiteral(
        "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />");
    endLine();
    stream << QStringLiteral("<title>%1</title>").arg(g_htmlEncode(QObject::tr(appconst::kAppTitle)));
    endLine();
    stream << QStringLiteral(
        "<link href=\"files/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>");
    endLine();
    flushThrow();
}

// Does nothing when the page was never opened. Closing the body, flushing and closing are each
// checked, so a failure at the very end still throws instead of leaving a cut page unnoticed.
void ExportMessagesHtml::uninit() {
    if (!file.isOpen()) return;
    stream << QStringLiteral("</body></html>");
    stream.flush();
    if (stream.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) throw writeError(file);
    stream.setDevice(nullptr);
    file.close();
    if (file.error() != QFileDevice::NoError) throw writeError(file);
}

// A date note is written whenever a message's day differs from the previous one's, so the page has
// one note per day only when messages arrive in date order.
void ExportMessagesHtml::write(_Message& msg) {
    const QDate d = clock.wallClock(msg.ZMESSAGEDATE).date();
    if (d != lastDate) {
        outputEventInfo(d.toString(QStringLiteral("dd MMM yyyy")));
        lastDate = d;
    }
    switch (msg.ZMESSAGETYPE) {
        case WAMsgText:
        case WAMsgImage:
        case WAMsgVideo:
        case WAMsgAudio:
        case WAMsgContact:
        case WAMsgLocation:
        case WAMsgDocument:
        case WAMsgGif:
        case WAMsgSticker:
            outputMessage(&msg);
            break;
        case WAMsgGroupEvent:
            outputEventInfo(msg.groupEventDisplay());
            break;
        // Other types add nothing, although a date note above may already have been written for
        // them.
        default:
            break;
    }
    // The page on disk lags at most 100 ms behind, without a write call per message.
    if (sinceFlush.elapsed() >= 100) flushThrow();
}

// A centred note. The text goes through encode, so emoji in dates and event texts are copied and
// linked like those in messages.
void ExportMessagesHtml::outputEventInfo(QString text) {
    stream << QStringLiteral("<div style=\"text-align:center; margin-bottom:10px;\"><div class=\"r\">")
           << frameCells();
    endLine();
    stream << encode(text) << QStringLiteral("</div><div class=\"clear\"></div></div>");
}

QString ExportMessagesHtml::emojiFolderName() {
    return QStringLiteral("emoji");
}

// Returns the folder once found, cached in m_emojiDir, and tries "emoji", then "emoji(1)" up to
// "emoji(999)". An empty result means no folder could be used; since the cache then stays empty,
// the next call searches again.
QString ExportMessagesHtml::emojiDir() {
    if (!m_emojiDir.isEmpty()) return m_emojiDir;
    // Attachments never take the name; a file or link that bears it all the same (left
    // by an earlier export, or the user's) is not used: the pictures then go into the
    // first free "emoji(N)" folder. Every writer of the export finds the same folder.
    for (int n = 0; n < 1000; ++n) {
        const QString name =
            n == 0 ? emojiFolderName() : QStringLiteral("%1(%2)").arg(emojiFolderName()).arg(n);
        const QString path = filesDir.absoluteFilePath(name);
        const QFileInfo info(path);
        // A link is skipped even when it leads to a folder, so pictures are never written through
        // it.
        if (info.isSymLink()) continue;
        if (info.isDir()) return m_emojiDir = path;
        if (info.exists()) continue;
        // A failed mkdir ends the search instead of trying the next name.
        if (!QDir().mkdir(path)) return QString();
        noteCreated(path, true);
        return m_emojiDir = path;
    }
    return QString();
}

namespace {

// The characters of an emoji picture's code: its hexadecimal code points.
QString emojiCharacters(const QString& code) {
    // Splits on anything that is not a hex digit, so "41-42" yields U+0041 followed by U+0042.
    // Parts that do not parse, or that lie above 0x10FFFF, are dropped.
    QString text;
    for (const QString& part :
         code.split(QRegularExpression(QStringLiteral("[^0-9A-Fa-f]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const uint cp = part.toUInt(&ok, 16);
        if (ok && cp <= 0x10FFFF) text += QString::fromUcs4(&cp, 1);
    }
    return text;
}

}  // namespace

// Escapes text, then walks each emoji picture tag in it. The first time a code appears, its
// picture is copied into the emoji folder. Codes in m_emojiDone are pointed at files/<folder>/,
// and codes in m_emojiFailed are replaced by their characters, so each code is tried at most once
// per export.
QString ExportMessagesHtml::encode(const QString& text) {
    QString html = g_htmlEncode(text);
    // Every "<" of the text itself is escaped, so this prefix comes from an emoji picture.
    int at = 0;
    while ((at = html.indexOf(kEmojiPrefix, at)) >= 0) {
        const int codeStart = at + kEmojiPrefix.size();
        const int codeEnd = html.indexOf(QStringLiteral(".png\""), codeStart);
        // A prefix with no ".png\"" after it ends the rewriting, and the rest of the text stays as
        // it is.
        if (codeEnd < 0) break;
        const QString code = html.mid(codeStart, codeEnd - codeStart);
        bool usable = m_emojiDone.contains(code);
        if (!usable && !m_emojiFailed.contains(code)) {
            const QString dir = emojiDir();
            QString reason;
            if (dir.isEmpty()) {
                reason = QCoreApplication::translate("ExportMessagesHtml", "Can not create folder %1.")
                             .arg(QDir::toNativeSeparators(filesDir.absoluteFilePath(emojiFolderName())));
            } else {
                const QString target = dir + QLatin1Char('/') + code + QStringLiteral(".png");
                // A file or link already at the target counts as copied. It is not reported as
                // created, since this export did not make it.
                const bool there = QFileInfo::exists(target) || QFileInfo(target).isSymLink();
                const ExportCopyResult copied =
                    there ? ExportCopyResult::Copied
                          : g_exportCopyFile(emojiPictureFile(code), target, &reason);
                if (copied == ExportCopyResult::Copied) {
                    if (!there) noteCreated(target, false);
                    m_emojiDone.insert(code);
                    usable = true;
                }
            }
            if (!usable) {
                // Counted once; from now on the emoji is shown as its character.
                if (!reason.isEmpty()) m_failures->add(code + QStringLiteral(".png"), reason);
                m_emojiFailed.insert(code);
            }
        }
        if (!usable) {
            // Without its picture the emoji stays the character it is.
            const int tagEnd = html.indexOf(QStringLiteral("/>"), codeEnd);
            if (tagEnd < 0) break;
            const QString chars = emojiCharacters(code);
            // The whole tag up to and including "/>" is replaced. Scanning goes on after the
            // inserted characters, so they are not searched again.
            html.replace(at, tagEnd + 2 - at, chars);
            at += chars.size();
            continue;
        }
        const QString folderAddress =
            QStringLiteral("<img src=\"files/%1/").arg(QFileInfo(m_emojiDir).fileName());
        html.replace(at, kEmojiPrefix.size(), folderAddress);
        // Only the prefix changes. With the folder "emoji", "files/" replaces "wabb/" and the tag
        // grows by one character, so at becomes codeEnd + 1: the end of the code in the new text.
        at = codeEnd - kEmojiPrefix.size() + folderAddress.size();
    }
    return html;
}

// Copies one attachment into files and returns the copy's file name for filesAddress. It returns
// empty when there is nothing to link: no path, no source, or a failed copy.
QString ExportMessagesHtml::saveAttaFile(QString path) {
    if (path.isEmpty()) return QString();
    const QString name = QFileInfo(path).fileName();
    QString destination, reason;
    ExportCopyResult copied;
    // An attachment named like the emoji folder, in any case, goes to the first free "name(N)"
    // from 1, e.g. "Emoji" becomes "Emoji(1)". This keeps the bare name free for the pictures.
    if (name.compare(emojiFolderName(), Qt::CaseInsensitive) == 0) {
        // The emoji pictures' name, whether or not their folder is there yet.
        for (int n = 1;; ++n) {
            destination = filesDir.absoluteFilePath(QStringLiteral("%1(%2)").arg(name).arg(n));
            if (!QFileInfo::exists(destination) && !QFileInfo(destination).isSymLink()) break;
        }
        copied = g_exportCopyFile(path, destination, &reason);
    } else {
        copied = m_names.copyFile(path, name, &destination, &reason);
    }
    switch (copied) {
        case ExportCopyResult::NoSource:
            // A missing or unreadable file gives no copy; the bubble shows no link.
            return QString();
        case ExportCopyResult::WriteFailed:
            // One copy that cannot be written (a name the file system refuses, a file over
            // its size limit) is skipped; the export goes on and reports it at the end.
            m_failures->add(name, reason);
            return QString();
        case ExportCopyResult::Copied:
            break;
    }
    // Every copy made is reported, whichever way it was named.
    noteCreated(destination, false);
    return QFileInfo(destination).fileName();
}

// Writes a contact's card, and its photo when there is one, as files named from
// vCardFileNamePrefix and links to them. Without a safe prefix or a written card, the bubble shows
// files/contact.png and a link with an empty href.
void ExportMessagesHtml::contactCard(const _Message* msg) {
    const _MediaItem& media = *msg->media;
    const QString prefix = media.vCardFileNamePrefix(msg->Z_PK);
    QString href, src = filesAddress(QStringLiteral("contact.png"));
    if (safepath::isSafeFileName(prefix + QStringLiteral(".vcf"))) {
        QByteArray photoData, cardData;
        QString photo, card;
        bool photoMade = false, cardMade = false;
        if (media.vCardFileData(&photoData, &cardData)) {
            // The photo file is made only when there is photo data. The card file is made whenever
            // the data was read, even when it is empty.
            if (!photoData.isEmpty())
                photoMade = m_names.writeFile(prefix + QStringLiteral(".jpg"), photoData, &photo);
            cardMade = m_names.writeFile(prefix + QStringLiteral(".vcf"), cardData, &card);
        }
        if (cardMade) {
            noteCreated(card, false);
            href = filesAddress(QFileInfo(card).fileName());
        } else if (!media.vCards.isEmpty()) {
            // A card that could not be written is reported under the name of the path tried, and
            // only when the message has vCards.
            m_failures->add(QFileInfo(card).fileName());
        }
        if (photoMade) {
            noteCreated(photo, false);
            src = filesAddress(QFileInfo(photo).fileName());
        }
    }
    stream << QStringLiteral("<div style=\"text-align:left; min-width:150px;\">");
    endLine();
    stream << QStringLiteral("<img width=\"64\" src=\"%1\" style=\"display:block; float:left;margin:5px;\"/>")
                  .arg(src);
    endLine();
    stream << QStringLiteral("<div><a href=\"%1\">%2</a></div>").arg(href, encode(media.vcardDisplayName()));
    endLine();
    stream << QStringLiteral("<div class=\"clear\"></div>");
    endLine();
    stream << QStringLiteral("</div>");
    endLine();
}

// Caches texts per minute at index hour * 60 + minute, so 13:05 uses entry 785. A time that is not
// valid is formatted each time, without the cache.
QString ExportMessagesHtml::timeText(double storeTime) {
    const QDateTime when = clock.wallClock(storeTime);
    const QTime time = when.time();
    // The text holds the hour and minute alone: it is made once for each minute of the day.
    if (!time.isValid()) return when.toString(QStringLiteral("hh:mm ap"));
    QString& text = m_timeTexts[time.hour() * 60 + time.minute()];
    if (text.isNull()) text = when.toString(QStringLiteral("hh:mm ap"));
    return text;
}

// Copies the message's media first, because the bubble's links need the copies' names. It then
// writes the bubble: class bb2 for sent and bb1 for received, the frame, an optional sender line,
// the quoted summary, the content by type, and the time.
void ExportMessagesHtml::outputMessage(_Message const* msg) {
    const _MediaItem* media = msg->media.data();
    QString href, src;
    if (media) {
        // The media file, or its thumbnail while the file itself is missing.
        // A path at which the reading found nothing gives no copy, as a missing file does.
        const QString hrefName = media->displayAbsent ? QString() : saveAttaFile(media->displayPath);
        // A thumbnail that falls back to that same file names its copy instead of a second one.
        const QString srcName = media->thumbPath == media->displayPath
                                    ? hrefName
                                    : (media->thumbAbsent ? QString() : saveAttaFile(media->thumbPath));
        if (!hrefName.isEmpty()) href = filesAddress(hrefName);
        if (!srcName.isEmpty()) src = filesAddress(srcName);
    }
    const bool sent = msg->ZISFROMME != 0;
    stream << QStringLiteral("<div class=\"%1\">").arg(sent ? QStringLiteral("bb2") : QStringLiteral("bb1"));
    endLine();
    stream << frameCells();
    endLine();

    QString handle, color;
    // Without handlesAlways, or without a chat, only a message with a member gets a sender line,
    // using displayName(false). With it, a member uses displayName(true), and a message without
    // one shows the chat's name in one fixed colour for sent and another for received.
    if (!handlesAlways || !msg->chat) {
        if (msg->member) {
            handle = encode(msg->member->displayName(false));
            color = genColor(int(msg->member->Z_PK)).name();
        }
    } else if (msg->member) {
        handle = encode(msg->member->displayName(true));
        color = genColor(int(msg->member->Z_PK)).name();
    } else {
        handle = encode(msg->chat->displayName(true, false));
        color = sent ? QStringLiteral("#50AA62") : QStringLiteral("#FFD22D");
    }
    // An empty colour means no sender, so no handle line is written at all.
    if (!color.isEmpty()) {
        stream << QStringLiteral(
                      "<div class=\"handle\" style=\"color:%1\">%2</div><div class=\"clear\"></div>")
                      .arg(color, handle);
        endLine();
    }

    if (media && !media->quoted.isEmpty())
        stream << QStringLiteral("<div>") << encode(media->quoted.summary()) << QStringLiteral("</div>");

    // A picture without a thumbnail file shows the empty picture of "files".
    const QString picture = src.isEmpty() ? filesAddress(QStringLiteral("empty_photo.jpg")) : src;
    switch (msg->ZMESSAGETYPE) {
        case WAMsgImage:
        case WAMsgVideo:
        case WAMsgGif:
            // Images show at most 200 px and videos and GIFs at most 128 px. Without a copied
            // media file, the thumbnail links nowhere.
            if (!media) break;
            stream << QStringLiteral("<div>")
                   << thumbnailLink(href, picture, msg->ZMESSAGETYPE == WAMsgImage ? 200 : 128)
                   << QStringLiteral("</div>");
            endLine();
            if (!media->ZTITLE.isEmpty())
                stream << QStringLiteral("<div>%1</div>").arg(encode(media->ZTITLE));
            break;
        case WAMsgAudio: {
            if (!media) break;
            // The duration is written as minutes and seconds: 125 seconds gives "2' 5''".
            const int secs = media->ZMOVIEDURATION;
            stream << QStringLiteral("<img width=\"32px\" src=\"%1\" align=\"middle\" />")
                          .arg(filesAddress(QStringLiteral("voice.png")));
            endLine();
            stream << QStringLiteral("<a href=\"%1\">%2</a>")
                          .arg(href, QStringLiteral("%1' %2''").arg(secs / 60).arg(secs % 60));
            endLine();
            break;
        }
        case WAMsgContact:
            if (media) contactCard(msg);
            break;
        case WAMsgLocation:
            if (!media) break;
            stream << QStringLiteral("<div style=\"text-align:left; min-width:150px;\">");
            endLine();
            stream << QStringLiteral(
                          "<img width=\"64\" src=\"%1\" style=\"display:block; float:left;margin:5px;\"/>")
                          .arg(picture);
            endLine();
            stream << QStringLiteral("<div>%1</div>").arg(encode(media->ZVCARDNAME));
            endLine();
            stream << QStringLiteral("<div class=\"clear\"></div>");
            endLine();
            stream << QStringLiteral("</div>");
            endLine();
            break;
        case WAMsgDocument:
            if (!media) break;
            // The name may come from the store: escaped like every other text.
            stream
                << QStringLiteral("<a href=\"%1\">Document: %2</a>").arg(href, encode(media->documentName()));
            endLine();
            break;
        case WAMsgSticker:
            // A sticker is written even without media, and then its link has an empty href.
            stream << QStringLiteral("<a href=\"%1\">[STICKER]</a>").arg(href);
            break;
        case WAMsgText:
            stream << encode(msg->ZTEXT);
            endLine();
            break;
        default:
            break;
    }

    // The time comes from the per-minute cache of timeText.
    stream << QStringLiteral("<div class=\"bb_time\">%1</div>").arg(timeText(msg->ZMESSAGEDATE));
    endLine();
    stream << QStringLiteral("</div><div class=\"clear\"></div>");
    endLine();
}
