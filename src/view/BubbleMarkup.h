#pragma once
// The XHTML fragments of the chat bubbles: one bubble per message, centred notes for
// dates and group events, message text made safe for HTML with emoji as pictures, and
// thumbnails that link to their attachments. They rely on the folder "wabb" beside the
// executable (the page's base URL), which they name by paths beginning with "wabb/".
#include <QString>
#include <QUrl>

#include "whatsapp/WARecords.h"

// Escapes &, <, > (in that order) and turns line feeds into "<br/>"; quotes stay. Each
// emoji with a picture becomes its picture tag; one without stays as it is.
QString g_htmlEncode(QString text);

// The picture tag of one emoji (code: upper-case hexadecimal code point, or the code points
// of a sequence joined by "-"), or the character itself when the program has no picture
// of it; a sequence without a picture becomes its code points' pictures or characters.
// The context is not read.
QString emoji_replace_handler(void* context, QString code);

// The address of an emoji's picture relative to the page: "wabb/emoji/<code>.png".
QString emojiPictureAddress(const QString& code);
// The picture file of an emoji in the wabb folder beside the executable.
QString emojiPictureFile(const QString& code);

// The wabb folder beside the executable.
QString wabbDirPath();

// Escapes a value for a double- or single-quoted attribute: &, <, >, " and '.
QString htmlAttrEncode(const QString& value);

// A centred note bubble holding the escaped text.
QString showCenterInfo(const QString& text);
// The bubble of one message: received ones (bb1) on the left, sent ones (bb2) on the
// right, with sender, quoted part, content and time.
QString showMessage(const _Message* msg);

// A picture (the file at imagePath, or wabb/empty_photo.jpg when it is missing; an
// http:// address as it is) that links to link.
QString imgClickableHtml(const QUrl& link, const QString& imagePath, int maxSize, const QString& extra);
// The file URL of path when it names an existing file, else the fallback unchanged.
QString imgSrcUrlPath(const QString& path, const QString& fallback);

// The link of an attachment: "atta:///?ph=<hex of the UTF-8 path>&sf=<suffix>".
QUrl attachmentLink(const QString& path, const QString& suffix);
// The link of a media item as a bubble writes it: its display path with its own suffix,
// or defaultSuffix when the file name has none.
QUrl mediaAttachmentLink(const _MediaItem& media, const QString& defaultSuffix);
