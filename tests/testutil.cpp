#include "testutil.h"

#include <QApplication>
#include <QDir>
#include <QProcess>

#include "common/ServerBase.h"

#include <cstdlib>
#include <memory>

static void initResourceCollections() {
    Q_INIT_RESOURCE(tipsutil_res);
    Q_INIT_RESOURCE(res);
    Q_INIT_RESOURCE(res2);
    Q_INIT_RESOURCE(i18n);
}

namespace testutil {

static std::unique_ptr<QTemporaryDir> g_home;

void setupTempHome() {
    if (g_home) return;
    g_home.reset(new QTemporaryDir(QDir::tempPath() + "/tlx-test-home-XXXXXX"));
    const QString home = g_home->path();
    const QString runtime = home + "/.run";
    QDir().mkpath(runtime);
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
    return QStringLiteral(TLX_TESTS_DIR "/") + relative;
}

bool runFixture(const QString& script, const QStringList& args, QString* error) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(TLX_PYTHON), QStringList{testsPath("fixtures/" + script)} + args);
    const bool finished = p.waitForFinished(10 * 60 * 1000);
    const QString out = QString::fromUtf8(p.readAll());
    const bool ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error) *error = out.isEmpty() ? p.errorString() : out;
    return ok;
}

void initResources() {
    initResourceCollections();
}

void isolateNetwork() {
    g_setServerBaseForTesting(QStringLiteral("http://127.0.0.1:9"));
}

}  // namespace testutil
