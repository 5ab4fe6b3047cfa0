#pragma once
#include <QString>

struct _ChatSession;

// The file name, without extension, of part n (from 1) of a chat's export: the chat's
// display name with its number ("unknown-chat" for no chat), "_n" from part 2 on,
// without tabs, line breaks, no-break spaces and directional marks, and encoded so
// that it is one valid file name; a name too long for a file is cut to at most 200
// bytes of UTF-8, keeping "_n".
QString chatExportFileName(const _ChatSession* chat, int n);
