#include "pathutil.h"

#include "common/FileUtils.h"
#include "common/OsAppDir.h"
#include "common/SystemOpen.h"

#include <QFile>
#include <QUrl>

#include <cstring>

namespace {

// Windows' reserved device names, compared as whole names in any case. A plain comparison
// rather than a shared matcher, since encodeFileName runs on several threads at once.
bool isReservedDeviceName(const QString& name) {
    static const char* const kReserved[] = {"CON",  "PRN",  "AUX",  "CLOCK$", "NUL",  "COM1", "COM2", "COM3",
                                            "COM4", "COM5", "COM6", "COM7",   "COM8", "COM9", "LPT1"};
    if (name.size() < 3 || name.size() > 6) return false;
    for (const char* r : kReserved) {
        if (name.compare(QLatin1String(r), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

bool passesUnencoded(uchar c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static const char kHarmless[] = " `~!@#$^&()-=_+[]{};',.";
    return c != 0 && std::strchr(kHarmless, char(c)) != nullptr;
}

QString percentEncode(const QByteArray& bytes, bool encodeAll, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    QString out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        const uchar c = uchar(ch);
        if (!encodeAll && passesUnencoded(c)) {
            out += QLatin1Char(char(c));
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(digits[c >> 4]);
            out += QLatin1Char(digits[c & 0x0F]);
        }
    }
    return out;
}

// Value of the hexadecimal digit at index i, -1 when there is none.
int hexValue(const QByteArray& s, int i) {
    if (i >= s.size()) return -1;
    const char c = s.at(i);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace pathutil {

QString encodeFileName(const QString& name) {
    // Reserved device names, and the names "." and "..", which would otherwise lead a path built
    // from them to the folder itself or its parent, have every byte encoded.
    const bool encodeAll =
        isReservedDeviceName(name) || name == QLatin1String(".") || name == QLatin1String("..");
    if (!encodeAll && !name.isEmpty()) {
        // A name of characters that all pass unencoded is its own encoded form.
        bool plain = true;
        for (const QChar c : name) {
            if (c.unicode() >= 0x80 || !passesUnencoded(uchar(c.unicode()))) {
                plain = false;
                break;
            }
        }
        if (plain) return name;
    }
    return percentEncode(name.toUtf8(), encodeAll, true);
}

QString decodeFileName(const QString& name) {
    const QByteArray in = name.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        const int hi = in.at(i) == '%' ? hexValue(in, i + 1) : -1;
        const int lo = hi >= 0 ? hexValue(in, i + 2) : -1;
        if (lo >= 0) {
            out += char((hi << 4) | lo);
            i += 2;
        } else {
            out += in.at(i);
        }
    }
    return QString::fromUtf8(out.constData());  // up to the first zero byte
}

QString encodeFileNameWinHandler(const QRegExp& rx) {
    const QByteArray utf8 = rx.cap(1).toUtf8();
    const uchar c = utf8.isEmpty() ? 0 : uchar(utf8.at(0));
    return QStringLiteral("%%1").arg(uint(c), 2, 16, QLatin1Char('0'));
}

QString decodeFileNameWinHandler(const QRegExp& rx) {
    const uint code = rx.cap(1).toUInt(nullptr, 16);
    if (code == 0) return QString();
    return QString(QChar(ushort(code)));
}

QString encodeFileNameWin(const QString& name) {
    if (isReservedDeviceName(name)) return percentEncode(name.toUtf8(), true, false);
    const QRegExp rx(QStringLiteral("([%\\\\/:*?\"<>|\\n\\r\\t])"), Qt::CaseSensitive);
    return rx_replace(name, rx, &encodeFileNameWinHandler);
}

QString decodeFileNameWin(const QString& name) {
    const QRegExp rx(QStringLiteral("%([0-9a-fA-F]{2})"), Qt::CaseSensitive);
    return rx_replace(name, rx, &decodeFileNameWinHandler);
}

QDir sysDataDir() {
    return g_osAppDir();
}

void open(const QString& path) {
    // Web addresses go as they are; everything else is a local path, handed over as a file: URL
    // so that the opener never reads it as an option.
    const QUrl url(path, QUrl::StrictMode);
    const bool isAddress = url.isValid() && url.scheme().size() > 1 && !QFileInfo::exists(path);
    g_systemOpen(path, isAddress);
}

void rmpath(const QString& path) {
    g_delDirCascade(path);
}

bool cpr(const QString& source, const QDir& destination, QString* error) {
    return cpr(QFileInfo(QDir::cleanPath(source)), destination, error);
}

bool cpr(const QFileInfo& source, const QDir& destination, QString* error) {
    if (!destination.exists()) destination.mkpath(QStringLiteral("."));
    if (source.isSymLink() && source.isDir()) return true;  // never entered: a cycle of links would not end
    if (source.isFile()) {
        const QString target = destination.filePath(source.fileName());
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) return true;
        QFile f(source.absoluteFilePath());
        if (!f.copy(target)) {
            if (error) *error = f.errorString();
            return false;
        }
        return true;
    }
    if (source.isDir()) {
        const QDir sub(destination.filePath(source.fileName()));
        const QFileInfoList entries =
            QDir(source.absoluteFilePath()).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QFileInfo& e : entries) {
            if (!cpr(e, sub, error)) return false;
        }
        return true;
    }
    return true;
}

}  // namespace pathutil
