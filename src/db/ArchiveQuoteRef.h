#pragma once

#include <QByteArray>

namespace archivequote {

// Whether a binary keyed archive of media metadata plainly holds no quoted message: its
// metadata object ($objects[1]) has the key "quotedMessageData" once, as an ASCII string,
// and its value is the reference 0. Answers false for anything else, even a well-formed
// archive without a quote: a full parse then decides.
bool quoteRefIsNull(const QByteArray& blob);

}  // namespace archivequote
