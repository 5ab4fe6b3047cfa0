#pragma once
// Chats and messages built in memory for the export and extraction tests, a message
// source that calls back before each read, and a runner of the worker protocol that
// answers the message boxes and records them.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "guitest.h"
#include "whatsapp/WAMsgsSource.h"

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

namespace exporttest {

using guitest::BoxRecorder;

// Store seconds (since 2001-01-01 UTC) of a UTC time "yyyy-MM-dd hh:mm:ss".
inline double storeTime(const char* utc) {
    QDateTime t = QDateTime::fromString(QString::fromLatin1(utc), "yyyy-MM-dd hh:mm:ss");
    t.setTimeSpec(Qt::UTC);
    return double(t.toSecsSinceEpoch() - 978307200);
}

struct Chat {
    _ChatSession chat;
    _GroupInfo group;
    Chat(const QString& name, const QString& jid, bool isGroup, qint64 pk) {
        chat.Z_PK = pk;
        chat.ZPARTNERNAME = name;
        chat.ZCONTACTJID = jid;
        if (isGroup) {
            chat.group = &group;
            group.chat = &chat;
        }
    }
};

struct Member {
    _GroupMember m;
    Member(const QString& name, const QString& jid, qint64 pk) {
        m.Z_PK = pk;
        m.ZCONTACTNAME = name;
        m.ZMEMBERJID = jid;
    }
};

inline _Message message(qint64 pk, _ChatSession* chat, const char* utc, int type, bool fromMe,
                        const QString& text, _GroupMember* member = nullptr) {
    _Message m;
    m.Z_PK = pk;
    m.chat = chat;
    m.ZCHATSESSION = chat ? chat->Z_PK : 0;
    m.ZMESSAGEDATE = storeTime(utc);
    m.ZMESSAGETYPE = type;
    m.ZISFROMME = fromMe ? 1 : 0;
    m.ZTEXT = text;
    m.member = member;
    if (chat && !chat->group) {
        const QString self = QStringLiteral("4915550000000@s.whatsapp.net");
        m.ZFROMJID = fromMe ? self : chat->ZCONTACTJID;
        m.ZTOJID = fromMe ? chat->ZCONTACTJID : self;
    }
    return m;
}

inline QSharedPointer<_MediaItem> media(qint64 pk, const QString& path, const QString& thumb = QString()) {
    QSharedPointer<_MediaItem> item(new _MediaItem);
    item->Z_PK = pk;
    item->mediaPath = path;
    item->thumbPath = thumb;
    item->displayPath = QFileInfo(path).isFile() ? path : thumb;
    item->ZMEDIALOCALPATH = QFileInfo(path).fileName();
    return item;
}

// A list of messages that runs a callback before each read of the worker.
class HookSource : public WAMsgsListSource {
public:
    std::function<void(qint64)> before;
    // Above 0: the messages come in spans of this many (an empty span after every fourth),
    // read by `readers` readers; `before` is called for each message of a span as it is read.
    int spanSize = 0;
    int readers = 3;
    _Message msgThrow(qint64 i) override {
        if (before) before(i);
        return msg(i);
    }
    std::unique_ptr<MessageSpans> spansThrow(int perSpan) override;
};

// HookSource's spans, as a store cuts its list.
class HookSpans : public MessageSpans {
public:
    explicit HookSpans(HookSource& source) : m_source(source) {
        const int n = source.msgs.size();
        for (int from = 0, k = 0; from < n; from += source.spanSize, ++k) {
            const int to = std::min(n, from + source.spanSize);
            m_spans.push_back({from, to});
            if (k % 4 == 3) m_spans.push_back({to, to});
        }
    }
    int readers() const override { return m_source.readers; }
    int spanCount() const override { return int(m_spans.size()); }
    QList<_Message> spanThrow(int i) override {
        QList<_Message> out;
        for (int j = m_spans[size_t(i)].first; j < m_spans[size_t(i)].second; ++j) {
            if (m_source.before) m_source.before(j);
            out << m_source.msgs.at(j);
        }
        return out;
    }

private:
    HookSource& m_source;
    std::vector<std::pair<int, int>> m_spans;
};

inline std::unique_ptr<MessageSpans> HookSource::spansThrow(int perSpan) {
    Q_UNUSED(perSpan);
    if (spanSize <= 0) return nullptr;
    return std::unique_ptr<MessageSpans>(new HookSpans(*this));
}

inline PAbsWAMsgsSource listOf(const QList<_Message>& msgs) {
    auto* s = new HookSource;
    s->msgs = msgs;
    return PAbsWAMsgsSource(s);
}

// The form of the worker that runWorker runs.
inline ProgressForm*& currentForm() {
    static ProgressForm* form = nullptr;
    return form;
}

struct RunResult {
    int result = -1;
    QStringList boxes;
    QString progress;  // the form's last progress line
};

// Runs a worker made on the form as the window does: start, modal form, wait.
template <class Worker, class... Args>
RunResult runWorker(Args&&... args) {
    RunResult out;
    BoxRecorder boxes;
    ProgressForm form(QString(), nullptr);
    currentForm() = &form;
    Worker worker(std::forward<Args>(args)..., form, nullptr);
    out.result = form.runWorker(worker);
    currentForm() = nullptr;
    QCoreApplication::processEvents();
    out.boxes = boxes.texts;
    if (auto* l = form.findChild<QLabel*>("lbProgress")) out.progress = l->text();
    return out;
}

// A callback for HookSource::before that, at message k, cancels the form the way its
// Cancel button does once the user confirmed, and waits until the worker can see it.
inline std::function<void(qint64)> cancelAt(qint64 k) {
    return [k](qint64 i) {
        if (i != k) return;
        ProgressForm* form = currentForm();
        if (!form) return;
        QMetaObject::invokeMethod(
            form, [form] { form->done(0); }, Qt::QueuedConnection);
        for (int n = 0; n < 12000 && !form->isCancel(); ++n) QThread::msleep(5);
    };
}

// While it lives, no file of this process grows beyond limit bytes: a write past it fails
// with "File too large", as on a file system with a size limit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldSignal = signal(SIGXFSZ, SIG_IGN);
        struct rlimit lower = m_old;
        lower.rlim_cur = limit;
        m_set = setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool isSet() const { return m_set; }

private:
    struct rlimit m_old;
    void (*m_oldSignal)(int);
    bool m_set = false;
};

// Sets TZ=UTC and LC_ALL=C.UTF-8 before the application reads them.
inline void fixTimeZoneAndLocale() {
    qputenv("TZ", "UTC");
    tzset();
    qputenv("LC_ALL", "C.UTF-8");
}

}  // namespace exporttest

#define TLX_EXPORT_TEST_MAIN(TestObject)         \
    int main(int argc, char** argv) {            \
        exporttest::fixTimeZoneAndLocale();      \
        testutil::setupTempHome();               \
        QApplication app(argc, argv);            \
        app.setAttribute(Qt::AA_Use96Dpi, true); \
        testutil::initResources();               \
        testutil::isolateNetwork();              \
        TestObject tc;                           \
        QTEST_SET_MAIN_SOURCE_PATH               \
        return QTest::qExec(&tc, argc, argv);    \
    }
