// Export benchmark: text and CSV exports of a whole generated store through the export
// worker, each beside the floor of plain SQLite writing the same rows as CSV lines with
// the same quoting; an HTML export of one large chat with media files; and bubble-view
// page changes of that chat, one that needs a new page of the store and one inside the
// page already read.
//
//   bench_export [--messages N] [--chats N] [--chat-messages N] [--dir FOLDER]
//                [--only html|text|csv|html-all]
//
// With --only html, only the HTML export of the large chat is measured; with --only text or
// --only csv, only that export of the whole store (for profiles); with --keep-html
// FOLDER, its output is written to FOLDER (which must not exist) and kept there; with
// --only html-all, only the HTML export of every chat of the whole store. With --keep FOLDER
// (which must exist), the text, CSV and all-chats HTML exports are kept in FOLDER.
// Defaults: 1,000,000 messages in 2,000 chats for text and CSV, and one chat of 400,000
// messages with media rows and files for HTML and the bubble view, written by the fixture
// generator into a temporary folder. With --dir, stores already generated there with the
// same sizes are used again.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextStream>
#include <QTimer>
#include <QWebView>

#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "db/IOSWhatsAppDb.h"
#include "view/BubbleMarkup.h"
#include "view/ExportMessagesThread.h"
#include "view/ExportMessagesTxt.h"
#include "view/WABubbleViewMgr.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"
#include "whatsapp/WhatsAppPlaces.h"

#include "benchutil.h"

namespace {

struct Options {
    qint64 messages = 1000000;
    int chats = 2000;
    qint64 chatMessages = 350000;
    QString dir;
    bool htmlOnly = false;
    QString only;  // "text", "csv" or "html-all": that export of the whole store alone
    QString keepHtml;
    QString keep;  // a folder that keeps the text, CSV and all-chats HTML exports
};

double peakMegabytes() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void printRow(const char* what, double secs, double floorSecs, const char* floorName) {
    if (floorSecs > 0)
        std::printf("%-44s %9.3f s   %-26s %9.3f s  (%5.2fx)\n", what, secs, floorName, floorSecs,
                    secs / floorSecs);
    else
        std::printf("%-44s %9.3f s\n", what, secs);
    std::fflush(stdout);
}

// With `mediaFolder`, the store read as a copy of it whose media folder is absent.
QSharedPointer<AbsWhatsAppDb> openStore(const QString& dir, bool mediaFolder = true) {
    const QString media =
        dir + QLatin1Char('/') +
        (mediaFolder ? QLatin1String(waplaces::kLibrary) : QLatin1String("absent-media-folder"));
    return QSharedPointer<AbsWhatsAppDb>(
        new IOSWhatsAppDb(benchutil::storeFile(dir), QString(), QDir(media),
                          QDir(media).filePath(waplaces::profileFolderInLibrary()), false));
}

// The files the media rows of a chat name (media, thumbnail and XMPP thumbnail) that lie in the
// media folder: what an HTML export of the chat has to copy, each once.
qint64 attachmentFiles(const QString& dir, qint64 chatPk) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(benchutil::storeFile(dir).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("cannot open the store");
    const QByteArray sql =
        QStringLiteral(
            "select mi.ZMEDIALOCALPATH, mi.ZTHUMBNAILLOCALPATH, mi.ZXMPPTHUMBPATH from ZWAMESSAGE m "
            "join ZWAMEDIAITEM mi on mi.Z_PK=m.ZMEDIAITEM where m.ZCHATSESSION=%1")
            .arg(chatPk)
            .toUtf8();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    const QDir media(dir + QLatin1Char('/') + QLatin1String(waplaces::kLibrary));
    QSet<QString> files;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < 3; ++i) {
            QString rel = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            while (rel.startsWith(QLatin1Char('/'))) rel.remove(0, 1);
            if (!rel.isEmpty() && QFileInfo(media.filePath(rel)).isFile()) files.insert(media.filePath(rel));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return files.size();
}

// One export through the worker, run as the window runs it; answers its time.
double runExport(PAbsWAMsgsSource source, const QString& out, ExportMessagesThread::FormatType format,
                 qint64* exported) {
    ProgressForm form(QString(), nullptr);
    ExportMessagesThread thread(source, out, format, form, nullptr);
    const double secs = benchutil::runBehindForm(thread, form, "the export did not succeed");
    *exported = thread.exported();
    return secs;
}

qint64 folderBytes(const QString& dir, qint64* files) {
    qint64 bytes = 0;
    *files = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
        ++*files;
    }
    return bytes;
}

QString columnText(sqlite3_stmt* st, int i) {
    const unsigned char* text = sqlite3_column_text(st, i);
    return text ? QString::fromUtf8(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, i))
                : QString();
}

// The columns and order of the text and CSV exports of all chats.
const char kAllChatsCsvSql[] =
    "select m.ZMESSAGEDATE, m.ZISFROMME, m.ZMESSAGETYPE, m.ZTEXT, m.ZFROMJID, m.ZTOJID, c.ZPARTNERNAME, "
    "c.ZCONTACTJID, c.ZGROUPINFO, g.ZCONTACTNAME, g.ZMEMBERJID "
    "from ZWAMESSAGE as m inner join ZWACHATSESSION as c on c.Z_PK=m.ZCHATSESSION "
    "and (c.ZCONTACTJID like '%@s.whatsapp.net' or c.ZCONTACTJID like '%@g.us') "
    "and m.ZMESSAGETYPE+0 in (0,1,2,3,4,5,7,8,11,15) "
    "left join ZWAGROUPMEMBER as g on g.Z_PK=m.ZGROUPMEMBER "
    "order by m.ZMESSAGEDATE asc, m.ZSORT asc, m.Z_PK asc";

// The floor: one prepared select over the columns the rows need, in the order of the
// listed messages of all chats, written as the same lines (CSV with the same quoting,
// or the four text lines) through one buffered stream.
double sqliteFloor(const QString& dbPath, const QString& out, bool csv, qint64* rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the store");
    const char* sql = kAllChatsCsvSql;
    QElapsedTimer t;
    t.start();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write the floor file");
    QTextStream stream(&file);
    stream.setCodec(QTextCodec::codecForName("UTF-8"));
    if (csv) stream << "date,send,person,number,content\n";
    *rows = 0;
    const QLocale locale = QLocale::system();
    tzset();
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++*rows;
        // Local time by the C library's zone rules, read once, as the exports take it: a local
        // QDateTime would ask for the zone file again on every row.
        const time_t secs = time_t(qint64(sqlite3_column_double(st, 0)) + 978307200);
        struct tm local {};
        localtime_r(&secs, &local);
        const QDateTime when(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                             QTime(local.tm_hour, local.tm_min, local.tm_sec), Qt::UTC);
        const bool sent = sqlite3_column_int(st, 1) != 0;
        const QString text = columnText(st, 3);
        const bool group = sqlite3_column_int64(st, 8) != 0;
        const QString chatName = columnText(st, 6);
        const QString person = group && !sent && sqlite3_column_type(st, 9) != SQLITE_NULL
                                   ? chatName + QStringLiteral(" - ") + columnText(st, 9)
                                   : chatName;
        if (csv) {
            QString number = group ? (sent ? chatName : columnText(st, 10)) : columnText(st, sent ? 5 : 4);
            const int at = number.indexOf(QLatin1Char('@'));
            if (at > 0 && number.at(0).isDigit()) number = QLatin1Char('+') + number.left(at);
            stream << when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) << ',' << (sent ? '1' : '0') << ','
                   << g_csvFormat(person) << ',' << g_csvFormat(number) << ',' << g_csvFormat(text) << '\n';
        } else {
            stream << "Date: " << locale.toString(when, QLocale::ShortFormat) << '\n'
                   << (sent ? "To: " : "From: ") << person << '\n'
                   << text << "\n\n";
        }
    }
    stream.flush();
    file.close();
    sqlite3_finalize(st);
    const double secs = benchutil::seconds(t);
    sqlite3_close(db);
    return secs;
}

// The floor of the table: the sqlite3 shell writing the rows of `sql` as CSV into a file.
double sqliteShellCsv(const QString& dbPath, const QString& sql, const QString& out) {
    QProcess p;
    p.setStandardOutputFile(out);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-csv"), QStringLiteral("-readonly"), dbPath, sql});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("the sqlite3 shell failed (is it installed?)");
    const double secs = benchutil::seconds(t);
    QFile::remove(out);
    return secs;
}

// The floor of the files an HTML export creates: `cp -r` of its output folder (the page and
// every file it wrote, the same names and bytes) into a new folder.
double copyFolder(const QString& from, const QString& to) {
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("cp"), {QStringLiteral("-r"), from, to});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("cp -r failed");
    return benchutil::seconds(t);
}

// The same for the HTML export of one chat: the message and media columns in chat order.
// Without a chat, those of every listed chat, chat after chat.
QString chatCsvSql(qint64 chatPk) {
    return QStringLiteral(
               "select m.ZMESSAGEDATE, m.ZISFROMME, m.ZMESSAGETYPE, m.ZTEXT, m.ZFROMJID, m.ZTOJID, "
               "m.ZSTANZAID, "
               "g.ZCONTACTNAME, g.ZMEMBERJID, mi.ZMEDIALOCALPATH, mi.ZTHUMBNAILLOCALPATH, mi.ZXMPPTHUMBPATH, "
               "mi.ZTITLE, mi.ZAUTHORNAME, mi.ZMEDIAURL, mi.ZVCARDNAME, mi.ZVCARDSTRING, mi.ZLATITUDE, "
               "mi.ZLONGITUDE, mi.ZFILESIZE from ZWAMESSAGE as m left join ZWAGROUPMEMBER as g on "
               "g.Z_PK=m.ZGROUPMEMBER left join ZWAMEDIAITEM as mi on mi.Z_PK=m.ZMEDIAITEM "
               "%1 m.ZMESSAGETYPE+0 in (0,1,2,3,4,5,7,8,11,15) "
               "order by %2+m.ZMESSAGEDATE, +m.ZSORT, m.Z_PK")
        .arg(chatPk > 0 ? QStringLiteral("where m.ZCHATSESSION=%1 and").arg(chatPk)
                        : QStringLiteral("inner join ZWACHATSESSION as c on c.Z_PK=m.ZCHATSESSION and "
                                         "(c.ZCONTACTJID like '%@s.whatsapp.net' or c.ZCONTACTJID "
                                         "like '%@g.us') where"),
             chatPk > 0 ? QString() : QStringLiteral("m.ZCHATSESSION, "));
}

// Every message of a fresh source read once, as the worker reads them: the part of an
// export's time that is the store's.
double sourceReads(const WhatsAppData& data, _ChatSession* chat) {
    WhatsAppData fresh = data;
    fresh.clearCache();
    WAMsgsDataSource source(fresh, chat, true);
    QElapsedTimer t;
    t.start();
    const qint64 n = source.sizeThrow();
    qint64 sink = 0;
    for (qint64 i = 0; i < n; ++i) sink += source.msgThrow(i).Z_PK;
    const double secs = benchutil::seconds(t);
    if (sink == 42) std::printf(" ");
    return secs;
}

// Runs the event loop until the view has loaded a page; answers the time since t started.
// A page without outside resources finishes loading inside setHtml already: then there is
// nothing to wait for (waiting would sit out the guard).
double untilLoaded(QWebView& view, const std::function<void()>& change) {
    QEventLoop loop;
    bool loaded = false;
    const QMetaObject::Connection c = QObject::connect(&view, &QWebView::loadFinished, &loop, [&] {
        loaded = true;
        loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    QElapsedTimer t;
    t.start();
    change();
    if (!loaded) loop.exec();
    const double secs = benchutil::seconds(t);
    QObject::disconnect(c);
    if (!loaded) std::printf("  (the page did not finish loading within the 120 s guard)\n");
    return secs;
}

int run(const Options& opt) {
    g_setMessageBoxHook([](QMessageBox&) { return int(QMessageBox::Ok); });
    QTemporaryDir tmp;
    const QString base = opt.dir.isEmpty() ? tmp.path() : opt.dir;
    const QString outDir = tmp.path() + QStringLiteral("/out");
    QDir().mkpath(outDir);

    // One chat with media rows and files: the HTML export and the bubble view.
    if (opt.only.isEmpty()) {
        // With --dir, the million-message store is the one bench_store and bench_search use, and
        // the chat store lies beside it.
        const QString chatDir = opt.dir.isEmpty() ? base + QStringLiteral("/chat%1").arg(opt.chatMessages)
                                                  : opt.dir + QStringLiteral("-chat%1").arg(opt.chatMessages);
        if (!benchutil::generateStore(
                chatDir, {QStringLiteral("--schema"), QStringLiteral("whatsapp"), QStringLiteral("--layout"),
                          QStringLiteral("local"), QStringLiteral("--chats"), QStringLiteral("1"),
                          QStringLiteral("--messages"), QString::number(opt.chatMessages),
                          QStringLiteral("--media-files"), QStringLiteral("yes")}))
            return 1;
        {
            QSharedPointer<AbsWhatsAppDb> db = openStore(chatDir);
            WhatsAppData data(db, 5000);
            db->loadDataThrow(data);
            _ChatSession* chat = nullptr;
            for (_ChatSession* c : data.chatSessions())
                if (!chat || data.msgsCount(c) > data.msgsCount(chat)) chat = c;
            if (!chat) throw std::runtime_error("the chat store has no chat");
            const double before = peakMegabytes();
            qint64 exported = 0;
            const QString htmlOut =
                opt.keepHtml.isEmpty() ? outDir + QStringLiteral("/chat-html") : opt.keepHtml;
            const double secs = runExport(PAbsWAMsgsSource(new WAMsgsDataSource(data, chat, true)), htmlOut,
                                          ExportMessagesThread::Html, &exported);
            qint64 files = 0;
            const qint64 bytes = folderBytes(htmlOut, &files);
            std::printf("HTML export of one chat: %lld messages, %lld files, %.1f MB written\n",
                        static_cast<long long>(exported), static_cast<long long>(files), bytes / 1e6);
            // Attachments written: the files of "files" but the program's own pictures and emoji.
            const QStringList wabb = QDir(wabbDirPath()).entryList(QDir::Files);
            const QSet<QString> own(wabb.cbegin(), wabb.cend());
            qint64 copies = 0;
            for (const QString& name : QDir(htmlOut + QStringLiteral("/files")).entryList(QDir::Files))
                if (!own.contains(name)) ++copies;
            std::printf("  attachment files written: %lld, attachment files of the chat: %lld\n",
                        static_cast<long long>(copies),
                        static_cast<long long>(attachmentFiles(chatDir, chat->Z_PK)));
            printRow("  HTML export (goal < 4 s, within 3x)", secs,
                     sqliteShellCsv(benchutil::storeFile(chatDir), chatCsvSql(chat->Z_PK),
                                    outDir + QStringLiteral("/chat.csv")),
                     "sqlite3 -csv, chat order");
            printRow("  HTML export", secs, copyFolder(htmlOut, htmlOut + QStringLiteral("-cp")),
                     "cp -r of what it wrote");
            printRow("  HTML export", secs, sourceReads(data, chat), "of it: source reads");
            std::printf("  peak memory of the process: %.0f MB before, %.0f MB after (goal < 300 MB)\n",
                        before, peakMegabytes());
            if (opt.keepHtml.isEmpty()) QDir(htmlOut).removeRecursively();
            QDir(htmlOut + QStringLiteral("-cp")).removeRecursively();
            if (opt.htmlOnly) return 0;

            // Bubble pages of that chat: 50 messages a bubble page, 5000 a store page.
            WhatsAppData fresh = data;
            fresh.clearCache();
            QWebView view;
            view.resize(800, 600);
            WABubbleViewMgr mgr;
            mgr.setWebview(&view);
            const PAbsWAMsgsSource source(new WAMsgsDataSource(fresh, chat, true));
            const double first = untilLoaded(view, [&] { mgr.showBubble(source); });
            const qint64 middle = mgr.count / 2;
            const double newPage = untilLoaded(view, [&] { mgr.scrollToPos(int(middle)); });
            const double cachedPage = untilLoaded(view, [&] { mgr.scrollToPos(int(middle + 100)); });
            std::printf("bubble view of that chat (%lld messages, %d pages)\n",
                        static_cast<long long>(mgr.count), mgr.pageCount);
            printRow("  first page", first, 0, "");
            const QByteArray a =
                QStringLiteral("  to message %1, new store page (< 0.3 s)").arg(middle).toUtf8();
            printRow(a.constData(), newPage, 0, "");
            const QByteArray b =
                QStringLiteral("  to message %1, cached page (< 0.05 s)").arg(middle + 100).toUtf8();
            printRow(b.constData(), cachedPage, 0, "");
        }
    }

    // The million-message store: text and CSV of all chats, oldest first.
    const QString storeDir = opt.dir.isEmpty() ? base + QStringLiteral("/store") : opt.dir;
    if (!benchutil::generateStore(storeDir, benchutil::localStoreArgs(opt.messages, opt.chats))) return 1;
    QSharedPointer<AbsWhatsAppDb> db = openStore(storeDir);
    WhatsAppData data(db, 5000);
    db->loadDataThrow(data);
    const QString dbPath = benchutil::storeFile(storeDir);
    // The store as generated, then read as a copy whose media folder is absent.
    WhatsAppData withoutMedia(openStore(storeDir, false), 5000);
    withoutMedia.db()->loadDataThrow(withoutMedia);
    for (const int pass : {0, 1, 2, 3}) {
        const bool csv = pass % 2 == 1;
        const bool absent = pass >= 2;
        if (!opt.only.isEmpty() && opt.only != (csv ? QLatin1String("csv") : QLatin1String("text"))) continue;
        WhatsAppData fresh = absent ? withoutMedia : data;
        fresh.clearCache();
        qint64 exported = 0;
        const QString out = outDir + (csv ? QStringLiteral("/all.csv") : QStringLiteral("/all.txt"));
        const double secs =
            runExport(PAbsWAMsgsSource(new WAMsgsDataSource(fresh, nullptr, true)), out,
                      csv ? ExportMessagesThread::Csv : ExportMessagesThread::Text, &exported);
        const qint64 size = QFileInfo(out).size();
        if (!opt.keep.isEmpty()) QFile::copy(out, opt.keep + QLatin1Char('/') + QFileInfo(out).fileName());
        QFile::remove(out);
        qint64 rows = 0;
        const double floorSecs = sqliteFloor(dbPath, out + QStringLiteral(".floor"), csv, &rows);
        QFile::remove(out + QStringLiteral(".floor"));
        std::printf("%s export of the whole store%s: %lld messages (%lld rows by plain SQLite), %.1f MB\n",
                    csv ? "CSV" : "Text", absent ? " (media folder absent)" : "",
                    static_cast<long long>(exported), static_cast<long long>(rows), size / 1e6);
        printRow(csv ? "  CSV export (goal within 2x)" : "  text export (goal within 2x)", secs,
                 sqliteShellCsv(dbPath, QLatin1String(kAllChatsCsvSql), out + QStringLiteral(".shell")),
                 "sqlite3 -csv");
        printRow(csv ? "  CSV export" : "  text export", secs, floorSecs, "plain SQLite + lines");
        if (!csv && !absent)
            printRow("  text export", secs, sourceReads(data, nullptr), "of it: source reads");
    }
    // HTML of every chat: one page a chat, in the order of the chat list.
    if (opt.only.isEmpty() || opt.only == QLatin1String("html-all")) {
        WhatsAppData fresh = data;
        fresh.clearCache();
        qint64 exported = 0;
        const QString out = outDir + QStringLiteral("/all-html");
        const double secs = runExport(PAbsWAMsgsSource(new WAMsgsDataSource(fresh, nullptr, true)), out,
                                      ExportMessagesThread::Html, &exported);
        qint64 files = 0;
        const qint64 bytes = folderBytes(out, &files);
        if (opt.keep.isEmpty())
            QDir(out).removeRecursively();
        else
            QDir().rename(out, opt.keep + QStringLiteral("/all-html"));
        std::printf("HTML export of the whole store: %lld messages, %lld files, %.1f MB written\n",
                    static_cast<long long>(exported), static_cast<long long>(files), bytes / 1e6);
        printRow("  HTML export of all chats (goal within 3x)", secs,
                 sqliteShellCsv(dbPath, chatCsvSql(0), outDir + QStringLiteral("/all-html.csv")),
                 "sqlite3 -csv, chat order");
        printRow("  HTML export of all chats", secs, sourceReads(data, nullptr), "of it: source reads");
    }
    std::printf("peak memory of the process: %.0f MB\n", peakMegabytes());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Options opt;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--messages"))
            opt.messages = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--chats"))
            opt.chats = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--chat-messages"))
            opt.chatMessages = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--dir"))
            opt.dir = args[i + 1];
        else if (args[i] == QLatin1String("--keep"))
            opt.keep = args[i + 1];
        else if (args[i] == QLatin1String("--keep-html"))
            opt.keepHtml = args[i + 1];
        else if (args[i] == QLatin1String("--only")) {
            opt.htmlOnly = args[i + 1] == QLatin1String("html");
            if (args[i + 1] == QLatin1String("text") || args[i + 1] == QLatin1String("csv") ||
                args[i + 1] == QLatin1String("html-all"))
                opt.only = args[i + 1];
        }
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
