#include "testutil.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include "common/ServerBase.h"

#include <cstdlib>
#include <memory>

// Q_INIT_RESOURCE cannot be used inside a namespace, so the calls sit in a file-scope function
// that initResources() forwards to.
static void initResourceCollections() {
    Q_INIT_RESOURCE(tipsutil_res);
    Q_INIT_RESOURCE(res);
    Q_INIT_RESOURCE(res2);
    Q_INIT_RESOURCE(view);
    Q_INIT_RESOURCE(i18n);
}

namespace testutil {

// Owns the temporary HOME. The folder is removed when this pointer is destroyed at process exit.
static std::unique_ptr<QTemporaryDir> g_home;

void setupTempHome() {
    // A second call keeps the first HOME, so tempHome() never changes once it is set.
    if (g_home) return;
    // The folder is made under the temporary path before HOME changes. QTemporaryDir replaces the
    // XXXXXX with random characters.
    g_home.reset(new QTemporaryDir(QDir::tempPath() + "/tlx-test-home-XXXXXX"));
    const QString home = g_home->path();
    const QString runtime = home + "/.run";
    QDir().mkpath(runtime);
    // The XDG base directory rules require a runtime folder that only its owner can use, so it is
    // set to owner read, write and execute only.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", (home + "/.cache").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
}

QString tempHome() {
    return g_home ? g_home->path() : QString();
}

QString testsPath(const QString& relative) {
    // TLX_TESTS_DIR is a string literal joined at compile time. relative is appended as given, so
    // "fixtures/a.py" becomes TLX_TESTS_DIR/fixtures/a.py.
    return QStringLiteral(TLX_TESTS_DIR "/") + relative;
}

bool runFixture(const QString& script, const QStringList& args, QString* error) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(TLX_PYTHON), QStringList{testsPath("fixtures/" + script)} + args);
    // Waits up to ten minutes. If the script is still running, finished is false and the call
    // fails; QProcess's destructor then kills the script.
    const bool finished = p.waitForFinished(10 * 60 * 1000);
    const QString out = QString::fromUtf8(p.readAll());
    const bool ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    // When the script printed nothing (Python could not start, for one), QProcess's own error text
    // is reported instead.
    if (!ok && error) *error = out.isEmpty() ? p.errorString() : out;
    return ok;
}

void initResources() {
    initResourceCollections();
}

void isolateNetwork() {
    g_setServerBaseForTesting(QStringLiteral("http://127.0.0.1:9"));
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // A missing file and an unreadable file both give an empty result, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data) {
    // A failed mkpath is not checked here; it shows up as the open below failing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Truncate removes any longer old content. A short write counts as failure.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QString units(std::initializer_list<ushort> list) {
    QString s;
    // Each value becomes exactly one UTF-16 unit with no pairing check, so a lone surrogate such
    // as {0xD83D} can be built.
    for (ushort u : list) s += QChar(u);
    return s;
}

RecordingOpener::RecordingOpener() {
    // Each call writes the count of its arguments and then the arguments, one a line, to a
    // file of its own that it then renames, so that a reader never sees half a call.
    const QByteArray log = QFile::encodeName(m_dir.filePath(QStringLiteral("call")));
    // An argument that contains a newline spreads over several lines. The count on the first line
    // then no longer matches, and waitForCall() returns empty.
    const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + log + ".$$\"\nmv \"" + log +
                              ".$$\" \"" + log + "\"\n";
    // Both names share one script and one log file, so a later call replaces the record of an
    // earlier one.
    for (const char* name : {"xdg-open", "open"}) {
        const QString path = m_dir.filePath(QLatin1String(name));
        writeFile(path, script);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    m_oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir.path()) + ":" + m_oldPath);
}

RecordingOpener::~RecordingOpener() {
    qputenv("PATH", m_oldPath);
}

QStringList RecordingOpener::waitForCall(int timeoutMs) const {
    const QString log = m_dir.filePath(QStringLiteral("call"));
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(log) && timer.elapsed() < timeoutMs) QTest::qWait(10);
    QStringList lines = QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'));
    // A finished log ends with a newline, so the split leaves an empty last element. A missing log
    // gives [""], which the count check below rejects.
    if (lines.isEmpty() || !lines.last().isEmpty()) return QStringList();
    lines.removeLast();
    bool ok = false;
    const int count = lines.value(0).toInt(&ok);
    if (!ok || count != lines.size() - 1) return QStringList();
    return lines.mid(1);
}

QByteArray treeState(const QString& folder) {
    QStringList lines;
    const auto line = [&folder](const QFileInfo& fi) {
        // The link test comes first so that a link to a folder is reported as a link. QDirIterator
        // does not follow links here.
        const QString kind = fi.isSymLink() ? "link:" + fi.symLinkTarget() : fi.isDir() ? "dir" : "file";
        const QByteArray content =
            !fi.isSymLink() && fi.isFile()
                ? QCryptographicHash::hash(readFile(fi.absoluteFilePath()), QCryptographicHash::Sha1).toHex()
                : QByteArray();
        return QString("%1 %2 %3 %4 %5")
            .arg(QDir(folder).relativeFilePath(fi.absoluteFilePath()), kind)
            .arg(fi.isDir() ? -1 : fi.size())
            .arg(fi.lastModified().toMSecsSinceEpoch())
            .arg(QString::fromLatin1(content));
    };
    // The folder's own line makes a change to its modification time show as well.
    lines << line(QFileInfo(folder));
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        lines << line(it.fileInfo());
    }
    // Sorting makes the result independent of the order the iterator returns entries in.
    lines.sort();
    return lines.join('\n').toUtf8();
}

}  // namespace testutil

namespace testutil {

QByteArray treeHash(const QString& folder) {
    QCryptographicHash h(QCryptographicHash::Sha1);
    // Only files are hashed, so empty folders do not count. it.next() returns paths that start
    // with folder, so the hash also depends on where the folder sits and is only comparable for
    // the same folder.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) files << it.next();
    files.sort();
    for (const QString& f : files) {
        h.addData(f.toUtf8());
        h.addData(readFile(f));
    }
    return h.result();
}

// Unlike treeState, neither the folder itself nor sizes are listed.
QStringList folderSnapshot(const QString& folder, bool withTimes) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        const QString what =
            fi.isSymLink() ? "link " + fi.symLinkTarget()
            : fi.isDir()
                ? QString("dir")
                : QString::fromLatin1(
                      QCryptographicHash::hash(readFile(fi.filePath()), QCryptographicHash::Sha1).toHex());
        out << QString("%1 %2").arg(QDir(folder).relativeFilePath(fi.filePath()), what) +
                   (withTimes ? " " + QString::number(fi.lastModified().toMSecsSinceEpoch()) : QString());
    }
    out.sort();
    return out;
}

}  // namespace testutil
