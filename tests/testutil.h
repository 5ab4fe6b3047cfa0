#pragma once
// Helpers shared by the test executables.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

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
