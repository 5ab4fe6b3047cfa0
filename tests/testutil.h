#pragma once
// Helpers shared by the test executables.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <initializer_list>

namespace testutil {

// Gives the process a fresh temporary HOME (and XDG folders below it).
// Must run before the first call that resolves the program's data folder.
void setupTempHome();

// The temporary HOME set by setupTempHome().
QString tempHome();

// Runs tests/fixtures/<script> with the given arguments through Python 3.
// Returns true on exit code 0; on failure, *error holds what the script printed.
bool runFixture(const QString& script, const QStringList& args, QString* error = nullptr);

// Absolute path of a file below tests/.
QString testsPath(const QString& relative);

// Loads the resource collections that the program embeds.
void initResources();

// Points the vendor server at a closed loopback port, so that nothing a test runs
// (an error box's report, for one) leaves the machine. Tests that check such a
// request start their own server and point the address at it.
void isolateNetwork();

// The whole content of a file; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Writes data to path, creating missing folders; true when all of it was written.
bool writeFile(const QString& path, const QByteArray& data);

// Hash of the names and contents of every file below folder, to see that nothing changed.
QByteArray treeHash(const QString& folder);
// Every entry below folder and the folder itself (hidden ones too, links not followed) with its
// kind, size, modification time and content: equal states mean byte- and time-identical trees.
QByteArray treeState(const QString& folder);

// Every entry below a folder (hidden ones too, links not followed), sorted: its path relative to
// the folder and "dir", "link <target>" or the SHA-1 of its content; with times, also its
// modification time in milliseconds.
QStringList folderSnapshot(const QString& folder, bool withTimes = false);

// A text made of the given UTF-16 units.
QString units(std::initializer_list<ushort> list);

// A stand-in for the desktop's opener ("xdg-open", and "open" as on macOS) that records
// how it was called. While the object lives, its folder stands first on PATH.
class RecordingOpener {
public:
    RecordingOpener();
    ~RecordingOpener();
    RecordingOpener(const RecordingOpener&) = delete;
    RecordingOpener& operator=(const RecordingOpener&) = delete;

    // The arguments of the call, once it has been recorded (waits up to timeoutMs); empty
    // when none came.
    QStringList waitForCall(int timeoutMs = 60000) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

}  // namespace testutil

// Like QTEST_MAIN, but with a temporary HOME and the resource collections loaded.
#define TLX_TEST_MAIN(TestObject)                \
    int main(int argc, char** argv) {            \
        testutil::setupTempHome();               \
        QApplication app(argc, argv);            \
        app.setAttribute(Qt::AA_Use96Dpi, true); \
        testutil::initResources();               \
        testutil::isolateNetwork();              \
        TestObject tc;                           \
        QTEST_SET_MAIN_SOURCE_PATH               \
        return QTest::qExec(&tc, argc, argv);    \
    }
