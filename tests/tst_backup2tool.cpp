// The backup protocol host against a scripted phone: the message loop, the file framing
// both ways, the error texts, cancel, and paths that try to leave the served folder.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "device/backup2tool.h"
#include "scriptedlink.h"
#include "testutil.h"

// Lets PlistCFType values be columns of the data tables in finalMessages_data and badShapes_data.
Q_DECLARE_METATYPE(PlistCFType)

namespace {

// Name of the phone's folder: freshRoot makes it under the served root, and most paths the scripts
// send begin with it.
const QString kUdid = QStringLiteral("00008020-001A2B3C4D5E6F70");

// Builds the DLMessageProcessMessage that ends a run; a null description or content leaves its key
// out, while an empty string such as "" still puts the key in with empty text.
PlistCFType finalMessage(qint64 code, const QString& description = QString(),
                         const QString& content = QString()) {
    PlistCFType body = PlistCFType::createCFDictionary();
    body.put(QStringLiteral("ErrorCode"), PlistCFType::createCFNumberInt64(code));
    if (!description.isNull())
        body.put(QStringLiteral("ErrorDescription"), PlistCFType::createCFString(description));
    if (!content.isNull()) body.put(QStringLiteral("Content"), PlistCFType::createCFString(content));
    return ScriptedLink::message(QStringLiteral("DLMessageProcessMessage"), {body});
}

PlistCFType uploadMessage(qint64 total) {
    return ScriptedLink::message(QStringLiteral("DLMessageUploadFiles"),
                                 {PlistCFType::createCFDictionary(), PlistCFType::createCFNumberDouble(0.5),
                                  PlistCFType::createCFNumberInt64(total)});
}

// Asks the host to send the listed paths, each relative to the served root, with progress 0.3.
PlistCFType downloadMessage(const QStringList& paths) {
    return ScriptedLink::message(QStringLiteral("DLMessageDownloadFiles"),
                                 {ScriptedLink::strings(paths), PlistCFType::createCFDictionary(),
                                  PlistCFType::createCFNumberDouble(0.3)});
}

// Runs the script; the text of the failure, or "" when the run ended normally.
QString run(backup2tool& tool, ScriptedLink& link, backup2tool_op op = backup2tool_backup) {
    // Any exception from the run becomes its what() text, so a test compares the failure as a
    // string.
    try {
        tool.runThrow(link, _backup2tool_req(op));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Deterministic bytes (i * 31 + seed) mod 256, e.g. pattern(3, 7) gives 7, 38, 69; different seeds
// keep files of equal size apart.
QByteArray pattern(int size, int seed = 0) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

}  // namespace

class TestBackup2Tool : public QObject {
    Q_OBJECT

private:
    // Replaced before every test by freshRoot, whose delete removes the previous tree with the
    // object; cleanupTestCase frees the last one.
    QTemporaryDir* m_tmp = nullptr;
    QString m_root;     // the served folder
    QString m_outside;  // a sentinel file and folder beside it

    // Builds the served root with the phone's folder, and beside it an outside tree whose files
    // hold "keep me", the text later searched for in what the host sent.
    void freshRoot() {
        delete m_tmp;
        m_tmp = new QTemporaryDir;
        m_root = m_tmp->path() + "/served";
        m_outside = m_tmp->path() + "/outside";
        QVERIFY(QDir().mkpath(m_root + "/" + kUdid));
        QVERIFY(testutil::writeFile(m_outside + "/sentinel.txt", "keep me"));
        QVERIFY(QDir().mkpath(m_outside + "/folder/inner"));
        QVERIFY(testutil::writeFile(m_outside + "/folder/inner/file.txt", "keep me too"));
    }

private slots:
    // Runs before every test, so each starts from a fresh served root and outside tree.
    void init() { freshRoot(); }
    void cleanupTestCase() { delete m_tmp; }

    void errorTexts_data();
    void errorTexts();
    void finalMessages_data();
    void finalMessages();
    void sizeTexts_data();
    void sizeTexts();
    void progressAndPleaseWait();
    void freeSpaceAndNewFolder();
    void uploadStoresFiles();
    void uploadNameLengths_data();
    void uploadNameLengths();
    void uploadBadBlocks_data();
    void uploadBadBlocks();
    void uploadOpenFails();
    void phoneNamesInTexts_data();
    void phoneNamesInTexts();
    void downloadFraming();
    void downloadSubstitute_data();
    void downloadSubstitute();
    void movesStopAtTheFirstFailure();
    void removalsAndCopies();
    void listing();
    void hostilePaths_data();
    void hostilePaths();
    void linksAreNotFollowed();
    void ownPaths_data();
    void ownPaths();
    void receivedFileOverPlanted_data();
    void receivedFileOverPlanted();
    void cancelDuringUpload();
    void cancelWhileThePhoneIsQuiet();
    void cancelDuringDownload();
    void badShapes_data();
    void badShapes();
};

// ---- texts ------------------------------------------------------------------------------------

void TestBackup2Tool::errorTexts_data() {
    // op is the operation given to errorText, 1 in the restore rows; code and err are what the
    // phone reported, expected the full text or an FMI: marker that errorTexts checks loosely.
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("expected");
    const QString fmiHint = " to disable \"Find my iPhone\" first and then restart your iPhone to try again.";
    // Empty or blank phone text gives the generic restart advice after the code.
    QTest::newRow("no text") << 0 << 5 << ""
                             << "error code:5. Please restart your iPhone to try again.";
    QTest::newRow("blank text") << 0 << 5 << "   "
                                << "error code:5. Please restart your iPhone to try again.";
    QTest::newRow("text") << 0 << 7 << "Something broke"
                          << "error code:7. <br/><br/>Something broke";
    // The phone's text is recognised whatever its case and shown trimmed after the tutorial
    // advice, with the code replaced by -37.
    QTest::newRow("find my iphone") << 0 << 7 << "  FIND MY IPHONE MUST BE DISABLED  "
                                    << "FMI:FIND MY IPHONE MUST BE DISABLED";
    // Text containing "could not send" or "could not receive", in any case, turns the code into
    // -10 with the attaching advice before the phone's text.
    QTest::newRow("could not send") << 0 << 9 << "We Could Not Send the file"
                                    << "error code:-10. Error attaching to device. Please Keep your iPhone "
                                       "connected and active.<br/><br/>We Could Not Send the file";
    QTest::newRow("could not receive")
        << 1 << 9 << "could not receive x"
        << "error code:-10. Error attaching to device. Please Keep your iPhone "
           "connected and active.<br/><br/>could not receive x";
    // Code 100 becomes -36 with the computer's disk advice only when the phone gave text; without
    // text it stays 100 with the generic advice.
    QTest::newRow("code 100 backup")
        << 0 << 100 << "full"
        << "error code:-36. Insufficient free disk space on drive to back up. Not "
           "enough free disk space on your computer.<br/><br/>full";
    QTest::newRow("code 100 without text") << 0 << 100 << ""
                                           << "error code:100. Please restart your iPhone to try again.";
    // In a restore the insufficient-space text gives -36 with the device's disk advice instead of
    // the computer's.
    QTest::newRow("insufficient restore")
        << 1 << 3 << "insufficient FREE space"
        << "error code:-36. Insufficient free disk space on device to back up. "
           "Not enough free disk space on your Device.<br/><br/>insufficient FREE "
           "space";
    // Code 205 with the incomplete-restore text keeps its code and puts the restart-first advice
    // before the phone's text.
    QTest::newRow("incomplete restore")
        << 1 << 205 << "Failed to move the incomplete restore directory into place at path /x"
        << "error code:205. <br/><br/>Please restart your iPhone first.<br/><br/>Failed to move the "
           "incomplete "
           "restore directory into place at path /x";
    QTest::newRow("negative code") << 0 << -4 << ""
                                   << "error code:-4. Please restart your iPhone to try again.";
    Q_UNUSED(fmiHint);
}

void TestBackup2Tool::errorTexts() {
    QFETCH(int, op);
    QFETCH(int, code);
    QFETCH(QString, err);
    QFETCH(QString, expected);
    const QString text = backup2tool::errorText(op, code, err);
    // Only the start, the link label and the end are compared, so the tutorial's address is not
    // fixed by the test.
    if (expected.startsWith("FMI:")) {
        QVERIFY2(text.startsWith("error code:-37. Please follow <a href=\""), qPrintable(text));
        QVERIFY(text.contains(">this tutorial</a>"));
        QVERIFY(
            text.endsWith(" to disable \"Find my iPhone\" first and then restart your iPhone to try again."
                          "<br/><br/>" +
                          expected.mid(4)));
    } else {
        QCOMPARE(text, expected);
    }
}

void TestBackup2Tool::finalMessages_data() {
    // Each row is the only message of a run with op as its operation; expected is the run's
    // failure text, empty when it ends normally.
    QTest::addColumn<PlistCFType>("last");
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("expected");
    // Code 0 ends the run normally even with a description.
    QTest::newRow("success with a description") << finalMessage(0, "all fine") << 0 << "";
    QTest::newRow("disconnect") << ScriptedLink::message("DLMessageDisconnect", {ScriptedLink::str("bye")})
                                << 0 << "";
    QTest::newRow("code 5 without text")
        << finalMessage(5) << 0 << "error code:5. Please restart your iPhone to try again.";
    // finalMessage puts an empty ErrorDescription here, and the text falls back to Content.
    QTest::newRow("content when no description")
        << finalMessage(8, "", "the content") << 0 << "error code:8. <br/><br/>the content";
    // A purge request ends the run with the disk-space text of the operation, whether or not it
    // carries an argument.
    QTest::newRow("purge during a backup")
        << ScriptedLink::message("DLMessagePurgeDiskSpace", {ScriptedLink::str("___EmptyParameterString___")})
        << 0
        << "error code:-36. Insufficient free disk space on drive to back up. Not enough free disk space on "
           "your "
           "computer.<br/><br/>Error: DLMessagePurgeDiskSpace(Insufficient free disk space).";
    QTest::newRow("purge during a restore")
        << ScriptedLink::message("DLMessagePurgeDiskSpace") << 1
        << "error code:-36. Insufficient free disk space on device to back up. Not enough free disk space on "
           "your "
           "Device.<br/><br/>Error: DLMessagePurgeDiskSpace(Insufficient free disk space).";
    QTest::newRow("unknown message") << ScriptedLink::message("DLMessageFoo") << 0
                                     << "Message can not handle: DLMessageFoo";
    // The phone's text is escaped for rich text: <, > and & become entities while the quotes stay.
    QTest::newRow("markup in the phone's text")
        << finalMessage(8, "<b>big</b> & <a href=\"x\">link</a>") << 0
        << "error code:8. <br/><br/>&lt;b&gt;big&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;link&lt;/a&gt;";
    QTest::newRow("markup in a message name") << ScriptedLink::message("DLMessage<i>Foo</i>") << 0
                                              << "Message can not handle: DLMessage&lt;i&gt;Foo&lt;/i&gt;";
    // A final message whose argument is not a dictionary still ends the run normally.
    QTest::newRow("result without a dictionary")
        << ScriptedLink::message("DLMessageProcessMessage", {ScriptedLink::str("x")}) << 0 << "";
}

void TestBackup2Tool::finalMessages() {
    QFETCH(PlistCFType, last);
    QFETCH(int, op);
    QFETCH(QString, expected);
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(last);
    QCOMPARE(run(tool, link, backup2tool_op(op)), expected);
}

void TestBackup2Tool::sizeTexts_data() {
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QString>("text");
    // Units step by 1000 with one decimal: 1536 / 1000 = 1.536 shows as 1.5 KB, and 999999 stays
    // in KB as 999.999 rounded to 1000.0.
    QTest::newRow("999") << quint64(999) << "999 Bytes";
    QTest::newRow("1000") << quint64(1000) << "1.0 KB";
    QTest::newRow("1536") << quint64(1536) << "1.5 KB";
    QTest::newRow("999999") << quint64(999999) << "1000.0 KB";
    QTest::newRow("1e6") << quint64(1000000) << "1.0 MB";
    QTest::newRow("2.5e9") << quint64(2500000000ULL) << "2.5 GB";
    QTest::newRow("1e12") << quint64(1000000000000ULL) << "1.0 TB";
}

void TestBackup2Tool::sizeTexts() {
    QFETCH(quint64, total);
    QFETCH(QString, text);
    QCOMPARE(backup2tool::sizeText(total), text);
}

// Each loop iteration emits update with the progress known so far and the waiting text: the first
// shows 0.0, the second the 0.25 just received, and the string progress and the -1 that follow
// leave it at 0.25.
void TestBackup2Tool::progressAndPleaseWait() {
    backup2tool tool(kUdid, QDir(m_root), {});
    QSignalSpy spy(&tool, &backup2tool::update);
    ScriptedLink link;
    // Its third argument is a string where the progress number belongs.
    PlistCFType notReal = ScriptedLink::message(
        "DLMessageRemoveFiles",
        {ScriptedLink::strings({}), PlistCFType::createCFDictionary(), ScriptedLink::str("x")});
    link.push(ScriptedLink::message("DLMessageRemoveFiles",
                                    {ScriptedLink::strings({}), PlistCFType::createCFDictionary(),
                                     PlistCFType::createCFNumberDouble(0.25)}));
    link.push(notReal);
    link.push(ScriptedLink::message("DLMessageRemoveFiles",
                                    {ScriptedLink::strings({}), PlistCFType::createCFDictionary(),
                                     PlistCFType::createCFNumberDouble(-1)}));
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), QString());
    // One "Please wait" per iteration: four messages.
    QCOMPARE(spy.count(), 4);
    QCOMPARE(spy.at(0).at(0).toDouble(), 0.0);
    QCOMPARE(spy.at(1).at(0).toDouble(), 0.25);
    QCOMPARE(spy.at(2).at(0).toDouble(), 0.25);
    QCOMPARE(spy.at(3).at(0).toDouble(), 0.25);
    QCOMPARE(spy.at(3).at(2).toString(), QString("This may take a few minutes. Please wait..."));
    // progress() keeps the last accepted value, 0.25.
    QCOMPARE(tool.progress(), 0.25);
}

// The free-space request is answered with status 0 and the exact number checked below; the new
// folder is made under the served root and answered with 0.
void TestBackup2Tool::freeSpaceAndNewFolder() {
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(ScriptedLink::message("DLMessageGetFreeDiskSpace"));
    link.push(ScriptedLink::message("DLMessageCreateDirectory", {ScriptedLink::str(kUdid + "/ab")}));
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), QString());
    QCOMPARE(link.statuses.size(), 2);
    QCOMPARE(link.statuses[0].code, 0);
    QCOMPARE(link.statuses[0].value.CFNumberInt64(0), 1099511627776LL);
    QCOMPARE(link.statuses[1].code, 0);
    QVERIFY(QFileInfo(m_root + "/" + kUdid + "/ab").isDir());
}

// ---- uploads ----------------------------------------------------------------------------------

void TestBackup2Tool::uploadStoresFiles() {
    // Three files arrive in one upload: a 200000-byte file framed by uploadFile, an empty one, and
    // one sent by hand as a single 150000-byte data block and an end block.
    backup2tool tool(kUdid, QDir(m_root), {});
    QSignalSpy spy(&tool, &backup2tool::update);
    ScriptedLink link;
    const QByteArray big = pattern(200000, 3);
    // One data block far larger than the pieces it is written in.
    const QByteArray oneBlock = pattern(150000, 7);
    QByteArray raw = ScriptedLink::uploadFile("/var/mobile/a", kUdid + "/aa/big", big);
    raw += ScriptedLink::uploadFile("/var/mobile/b", kUdid + "/bb/empty", QByteArray());
    raw += ScriptedLink::name("/var/mobile/c") + ScriptedLink::name((kUdid + "/cc/one").toUtf8()) +
           ScriptedLink::block(0x0C, oneBlock) + ScriptedLink::block(0x00);
    // A four-byte zero where the next name's length would stand ends the list of files.
    raw += ScriptedLink::be32(0);
    link.push(uploadMessage(1536), raw);
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), QString());
    QCOMPARE(testutil::readFile(m_root + "/" + kUdid + "/aa/big"), big);
    QVERIFY(QFileInfo(m_root + "/" + kUdid + "/bb/empty").isFile());
    QCOMPARE(QFileInfo(m_root + "/" + kUdid + "/bb/empty").size(), 0);
    QCOMPARE(testutil::readFile(m_root + "/" + kUdid + "/cc/one"), oneBlock);
    // No single read asks the link for more than 65536 bytes, though one block holds 150000.
    QVERIFY(link.largestRead <= 65536u);
    // One answer for the whole upload, with code 0 and no description.
    QCOMPARE(link.statuses.size(), 1);
    QCOMPARE(link.statuses[0].code, 0);
    QVERIFY(!link.statuses[0].hasDescription);
    bool seen = false;
    for (const QList<QVariant>& args : spy)
        if (args.at(2).toString() == "Receiving files (size: 1.5 KB)...") seen = true;
    QVERIFY(seen);
}

void TestBackup2Tool::uploadNameLengths_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("expected");
    QTest::newRow("4096") << 4096 << "";
    QTest::newRow("4097") << 4097 << "backup2tool::recvFileNamesThrow: too large filename length (4097)!";
}

void TestBackup2Tool::uploadNameLengths() {
    QFETCH(int, length);
    QFETCH(QString, expected);
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    // The phone's own name of the file: its container path and the file's path in it.
    const QString dname = "/private/var/mobile/" + QString(length - 20, QLatin1Char('n'));
    QCOMPARE(dname.toUtf8().size(), length);
    QByteArray raw = ScriptedLink::name(dname.toUtf8()) + ScriptedLink::name((kUdid + "/ab/x").toUtf8()) +
                     ScriptedLink::block(0x0C, "abc") + ScriptedLink::block(0x00) + ScriptedLink::be32(0);
    link.push(uploadMessage(3), raw);
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), expected);
}

void TestBackup2Tool::uploadBadBlocks_data() {
    QTest::addColumn<QByteArray>("blocks");
    QTest::addColumn<QString>("expected");   // "" success, "^..." a beginning
    QTest::addColumn<QByteArray>("stored");  // what the file holds after a success
    // A leading ^ marks an expected beginning rather than a whole text.
    const QByteArray attach = "^Error attaching to device. Please Keep your iPhone connected and active.";
    // A 0x0B block carries the phone's error text; as the first block it fails the run with that
    // text after the restart advice.
    QTest::newRow("remote error first") << ScriptedLink::block(0x0B, "the phone could not read it")
                                        << "Please restart your iPhone to try again. "
                                           "backup2tool::recvFileThrow: remote error. the phone could not "
                                           "read it"
                                        << QByteArray();
    // After data the same block ends the file without a failure: the data so far stay and the next
    // file is still read.
    QTest::newRow("remote error after data")
        << ScriptedLink::block(0x0C, "partial") + ScriptedLink::block(0x0B, "gone") << ""
        << QByteArray("partial");
    // A 100000-byte text must come back cut to under 66000 characters.
    QTest::newRow("long remote error is cut")
        << ScriptedLink::block(0x0B, QByteArray(100000, 'x')) << "^LONG" << QByteArray();
    // The code byte is read as signed, so 0x80 shows as -128.
    QTest::newRow("invalid code") << ScriptedLink::block(0x80, "zz")
                                  << "backup2tool::recvFileThrow: invalid code -128." << QByteArray();
    // A block length of 0, too short to hold a code byte, fails with the attaching text.
    QTest::newRow("zero block length") << ScriptedLink::be32(0) << QString::fromUtf8(attach) << QByteArray();
    // A length of 0x7FFFFFFF with only 17 bytes after it: the link ends mid-block, and the
    // read-size check below shows the block is not asked for in one piece.
    QTest::newRow("announced but missing")
        << ScriptedLink::be32(0x7FFFFFFF) + char(0x0C) + QByteArray(16, 'q') << QString::fromUtf8(attach)
        << QByteArray();
    QTest::newRow("connection gone in a length")
        << QByteArray("\0\0", 2) << QString::fromUtf8(attach) << QByteArray();
    // An end block with bytes after its code still ends the file; those bytes are not stored.
    QTest::newRow("end block with payload")
        << ScriptedLink::block(0x0C, "data") + ScriptedLink::block(0x00, "junk") << "" << QByteArray("data");
}

void TestBackup2Tool::uploadBadBlocks() {
    QFETCH(QByteArray, blocks);
    QFETCH(QString, expected);
    QFETCH(QByteArray, stored);
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    QByteArray raw =
        ScriptedLink::name("/var/mobile/x") + ScriptedLink::name((kUdid + "/ab/file").toUtf8()) + blocks;
    // After a fault the phone sends nothing more.
    if (expected.isEmpty())
        raw += ScriptedLink::uploadFile("/var/mobile/y", kUdid + "/ab/second", "second file") +
               ScriptedLink::be32(0);
    link.push(uploadMessage(10), raw);
    link.push(finalMessage(0));
    const QString text = run(tool, link);
    // The read-size bound holds on every row, the faulty ones included.
    QVERIFY(link.largestRead <= 65536u);
    if (expected.isEmpty()) {
        QCOMPARE(text, QString());
        QCOMPARE(testutil::readFile(m_root + "/" + kUdid + "/ab/file"), stored);
        QCOMPARE(testutil::readFile(m_root + "/" + kUdid + "/ab/second"), QByteArray("second file"));
        return;
    }
    // "^LONG" marks the cut remote-error row, checked by its start and its length.
    if (expected == "^LONG") {
        QVERIFY(text.startsWith(
            "Please restart your iPhone to try again. backup2tool::recvFileThrow: remote error. "));
        QVERIFY2(text.size() < 66000, qPrintable(QString::number(text.size())));
    } else if (expected.startsWith('^')) {
        QVERIFY2(text.startsWith(expected.mid(1)), qPrintable(text));
    } else {
        QCOMPARE(text, expected);
    }
    // A file whose data did not all arrive does not stay half-written.
    QVERIFY(!QFileInfo::exists(m_root + "/" + kUdid + "/ab/file"));
}

void TestBackup2Tool::uploadOpenFails() {
    // A folder stands where the file should go: its blocks are read, the next file still
    // arrives, and the run ends with the write error.
    QVERIFY(QDir().mkpath(m_root + "/" + kUdid + "/ab/file"));
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    // 70000 bytes of data that must still be read past so the framing of the list stays in step.
    QByteArray raw = ScriptedLink::uploadFile("/var/mobile/x", kUdid + "/ab/file", pattern(70000));
    raw += ScriptedLink::be32(0);
    link.push(uploadMessage(70000), raw);
    link.push(finalMessage(0));
    const QString text = run(tool, link);
    QVERIFY2(text.startsWith("backup2tool::recvFileThrow: Write "), qPrintable(text));
    QVERIFY(text.contains(" failed. "));
    // The folder that blocked the file is left as it was.
    QVERIFY(QFileInfo(m_root + "/" + kUdid + "/ab/file").isDir());
}

void TestBackup2Tool::phoneNamesInTexts_data() {
    QTest::addColumn<bool>("upload");  // else a download whose name cannot be sent
    QTest::addColumn<QString>("expected");
    // The upload's open fails on the folder made at the name; the download fails when the link
    // refuses to send the name. Both texts show the name with < and > escaped.
    QTest::newRow("upload whose open fails")
        << true << "/" + kUdid + "/&lt;font size=6 color=red&gt;Damaged failed. ";
    QTest::newRow("name not sent") << false
                                   << "send path(" + kUdid + "/&lt;font size=6 color=red&gt;Damaged) failed.";
}

// The names the phone chose stay text in the error texts, which end in a rich-text box.
void TestBackup2Tool::phoneNamesInTexts() {
    QFETCH(bool, upload);
    QFETCH(QString, expected);
    const QString name = kUdid + "/<font size=6 color=red>Damaged";
    QVERIFY(QDir().mkpath(m_root + "/" + name));
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    if (upload) {
        link.push(uploadMessage(3),
                  ScriptedLink::uploadFile("/var/mobile/x", name, "abc") + ScriptedLink::be32(0));
    } else {
        // failSends makes the link's sends fail, so the first name of the download cannot go out.
        link.failSends = true;
        link.push(downloadMessage({name}));
    }
    const QString text = run(tool, link);
    QVERIFY2(text.contains(expected), qPrintable(text));
    QVERIFY2(!text.contains("<font"), qPrintable(text));
}

// ---- downloads --------------------------------------------------------------------------------

void TestBackup2Tool::downloadFraming() {
    // Files of 0, 32768 and 32769 bytes and one missing path show how the host frames each file it
    // sends.
    const QString b = m_root + "/" + kUdid;
    QVERIFY(testutil::writeFile(b + "/f0", QByteArray()));
    QVERIFY(testutil::writeFile(b + "/f32768", pattern(32768)));
    QVERIFY(testutil::writeFile(b + "/f32769", pattern(32769)));
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(downloadMessage({kUdid + "/f0", kUdid + "/missing", kUdid + "/f32768", kUdid + "/f32769"}));
    link.push(finalMessage(3, "restore failed"));
    const QString text = run(tool, link, backup2tool_restore);
    // The missing path's last name is added to the phone's description in the run's text.
    QCOMPARE(text, QString("error code:3. <br/><br/>restore failed missing not exists."));

    const QByteArray& raw = link.sentRaw;
    int pos = 0;
    // Checks that the next bytes of the sent stream are n's framed name and moves pos past them.
    auto expectName = [&](const QString& n) {
        const QByteArray want = ScriptedLink::name(n.toUtf8());
        QCOMPARE(raw.mid(pos, want.size()), want);
        pos += want.size();
    };
    expectName(kUdid + "/f0");
    // blockLengths reads the block lengths of one file from pos and moves pos past them; a length
    // counts the code byte, so an empty file is a single 1-byte end block.
    QCOMPARE(ScriptedLink::blockLengths(raw, &pos), QList<quint32>({1}));
    expectName(kUdid + "/missing");
    // The byte after the missing path's four-byte length is its code, 0x06, and that block is all
    // that is sent for the path.
    QCOMPARE(quint8(raw[pos + 4]), quint8(0x06));
    QCOMPARE(ScriptedLink::blockLengths(raw, &pos), QList<quint32>({1}));
    expectName(kUdid + "/f32768");
    // 32768 bytes go in one block of length 32769 with its code byte, then the end block; one byte
    // more needs a second data block of length 2.
    QCOMPARE(ScriptedLink::blockLengths(raw, &pos), QList<quint32>({32769, 1}));
    expectName(kUdid + "/f32769");
    QCOMPARE(ScriptedLink::blockLengths(raw, &pos), QList<quint32>({32769, 2, 1}));
    // After the last file the host sends the four-byte zero that ends the list.
    QCOMPARE(raw.mid(pos), ScriptedLink::be32(0));

    QCOMPARE(link.statuses.size(), 1);
    // One answer for the whole download: code -13, "Multi status", and a dictionary holding only
    // the missing path, whose error code is -6 and error string empty.
    QCOMPARE(link.statuses[0].code, -13);
    QCOMPARE(link.statuses[0].description, QString("Multi status"));
    const PlistCFType missing = link.statuses[0].value.get(kUdid + "/missing");
    QCOMPARE(link.statuses[0].value.dict_size(), 1);
    QCOMPARE(missing.get("DLFileErrorCode").CFNumberInt64(0), -6LL);
    QVERIFY(missing.get("DLFileErrorString").isCFString());
    QCOMPARE(missing.get("DLFileErrorString").CFStringQString(), QString());
}

void TestBackup2Tool::downloadSubstitute_data() {
    QTest::addColumn<QString>("substitute");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QByteArray>("served");  // "" for missing
    const QString u = kUdid;
    // The substitute is served from the phone's folder in place of a Manifest.db asked inside it,
    // in any case and even in a subfolder that does not exist; the other rows keep the asked file
    // or report a path missing.
    QTest::newRow("in the backup folder") << "Manifest-wa.db" << u + "/Manifest.db" << QByteArray("pruned");
    QTest::newRow("capitals in a snapshot")
        << "Manifest-wa.db" << u + "/Snapshot/MANIFEST.DB" << QByteArray("pruned");
    // A bare name lies outside the phone's own folder: it is missing, never substituted.
    QTest::newRow("bare name") << "Manifest-wa.db"
                               << "Manifest.db" << QByteArray();
    QTest::newRow("longer name") << "Manifest-wa.db" << u + "/Manifest.dbx" << QByteArray("other");
    QTest::newRow("no substitute") << "" << u + "/Manifest.db" << QByteArray("original");
    QTest::newRow("substitute missing") << "Manifest-gone.db" << u + "/Manifest.db" << QByteArray();
}

void TestBackup2Tool::downloadSubstitute() {
    QFETCH(QString, substitute);
    QFETCH(QString, asked);
    QFETCH(QByteArray, served);
    const QString b = m_root + "/" + kUdid;
    // Distinct contents for each candidate, and a Manifest.db at the root itself, show which file
    // was served.
    QVERIFY(testutil::writeFile(b + "/Manifest.db", "original"));
    QVERIFY(testutil::writeFile(b + "/Manifest-wa.db", "pruned"));
    QVERIFY(testutil::writeFile(b + "/Manifest.dbx", "other"));
    QVERIFY(testutil::writeFile(m_root + "/Manifest.db", "top level"));
    backup2tool tool(kUdid, QDir(m_root), {});
    tool.manifestSubstitute = substitute;
    ScriptedLink link;
    link.push(downloadMessage({asked}));
    link.push(finalMessage(9, "x"));
    const QString text = run(tool, link, backup2tool_restore);
    // pos skips the name's four-byte length and bytes; at pos + 4 lies the first block's code and
    // at pos + 5 its data.
    int pos = 4 + asked.toUtf8().size();
    if (served.isEmpty()) {
        QCOMPARE(quint8(link.sentRaw[pos + 4]), quint8(0x06));
        QCOMPARE(text, QString("error code:9. <br/><br/>x %1 not exists.")
                           .arg(asked.contains('/') ? substitute : asked));
        return;
    }
    // The first data block carries the bytes of the file chosen, and the download is answered with
    // 0.
    QCOMPARE(link.sentRaw.mid(pos + 5, served.size()), served);
    QCOMPARE(link.statuses[0].code, 0);
}

// ---- moves, removals, copies, listings ---------------------------------------------------------

void TestBackup2Tool::movesStopAtTheFirstFailure() {
    // The test expects the moves taken in the order they were put: one moves, the refused move of
    // dir out of the served folder fails, and three is left in place.
    const QString b = m_root + "/" + kUdid;
    QVERIFY(testutil::writeFile(b + "/one", "1"));
    QVERIFY(testutil::writeFile(b + "/three", "3"));
    QVERIFY(testutil::writeFile(b + "/dir/inner", "folder"));
    PlistCFType moves = PlistCFType::createCFDictionary();
    moves.put(kUdid + "/one", ScriptedLink::str(kUdid + "/moved/one"));
    moves.put(kUdid + "/empty-side", ScriptedLink::str(""));
    moves.put(kUdid + "/dir", ScriptedLink::str("../outside-moved"));  // refused: a failed move
    moves.put(kUdid + "/three", ScriptedLink::str(kUdid + "/moved/three"));
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(ScriptedLink::message("DLMessageMoveItems", {moves, PlistCFType::createCFDictionary(),
                                                           PlistCFType::createCFNumberDouble(0.9)}));
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), QString());
    QCOMPARE(testutil::readFile(b + "/moved/one"), QByteArray("1"));
    QVERIFY(QFileInfo::exists(b + "/three"));
    QVERIFY(!QFileInfo::exists(b + "/moved/three"));
    QVERIFY(QFileInfo::exists(b + "/dir/inner"));
    QVERIFY(!QFileInfo::exists(m_tmp->path() + "/outside-moved"));
    QCOMPARE(link.statuses.size(), 1);
    // The single answer carries a negative code and a description.
    QVERIFY(link.statuses[0].code < 0);
    QVERIFY(link.statuses[0].hasDescription);
}

// Copies a folder with its subfolder, copies onto an existing file, removes a folder, a missing
// item and an empty path, then sends a copy with one argument.
void TestBackup2Tool::removalsAndCopies() {
    const QString b = m_root + "/" + kUdid;
    QVERIFY(testutil::writeFile(b + "/a/x.txt", "x"));
    QVERIFY(testutil::writeFile(b + "/a/sub/y.txt", "y"));
    QVERIFY(testutil::writeFile(b + "/file", "f"));
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(ScriptedLink::message("DLMessageCopyItem",
                                    {ScriptedLink::str(kUdid + "/a"), ScriptedLink::str(kUdid + "/copy")}));
    link.push(ScriptedLink::message("DLMessageCopyItem",
                                    {ScriptedLink::str(kUdid + "/a"), ScriptedLink::str(kUdid + "/file")}));
    link.push(ScriptedLink::message(
        "DLMessageRemoveItems", {ScriptedLink::strings({kUdid + "/a", kUdid + "/nothing", ""}),
                                 PlistCFType::createCFDictionary(), PlistCFType::createCFNumberDouble(0.5)}));
    link.push(ScriptedLink::message("DLMessageCopyItem", {ScriptedLink::str(kUdid + "/copy")}));
    // The one-argument copy ends the run with this text; no final message is scripted.
    QCOMPARE(run(tool, link), QString("backup2tool::copyItemThrow: invalid message."));
    QCOMPARE(testutil::readFile(b + "/copy/sub/y.txt"), QByteArray("y"));
    QCOMPARE(testutil::readFile(b + "/copy/x.txt"), QByteArray("x"));
    QVERIFY(!QFileInfo::exists(b + "/a"));
    QCOMPARE(link.statuses.size(), 3);
    QCOMPARE(link.statuses[0].code, 0);
    // Copying onto a file is refused with -14, while the removal message, missing item and empty
    // path included, is answered with 0.
    QCOMPARE(link.statuses[1].code, -14);
    QCOMPARE(link.statuses[1].description, QString("Destination is a file."));
    QCOMPARE(link.statuses[2].code, 0);
}

// Hidden entries are left out, so the listing holds file1 and folder; each entry gives its type,
// size and modification date.
void TestBackup2Tool::listing() {
    const QString b = m_root + "/" + kUdid;
    QVERIFY(testutil::writeFile(b + "/ab/file1", "12345"));
    QVERIFY(testutil::writeFile(b + "/ab/.hidden", "h"));
    QVERIFY(QDir().mkpath(b + "/ab/folder"));
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(ScriptedLink::message("DLContentsOfDirectory", {ScriptedLink::str(kUdid + "/ab")}));
    link.push(ScriptedLink::message("DLContentsOfDirectory", {ScriptedLink::str(kUdid + "/none")}));
    link.push(ScriptedLink::message("DLContentsOfDirectory", {ScriptedLink::str("")}));
    // A missing folder lists as an empty dictionary, and an empty path ends the run with the
    // malformed-message text before any answer.
    QCOMPARE(run(tool, link), QString("ERROR: Malformed DLContentsOfDirectory message"));
    QCOMPARE(link.statuses.size(), 2);
    const PlistCFType dict = link.statuses[0].value;
    QCOMPARE(dict.dict_size(), 2);
    QCOMPARE(dict.get("file1").get("DLFileType").CFStringQString(), QString("DLFileTypeRegular"));
    QCOMPARE(dict.get("file1").get("DLFileSize").CFNumberInt64(0), 5LL);
    QVERIFY(dict.get("file1").get("DLFileModificationDate").isCFDate());
    QCOMPARE(dict.get("folder").get("DLFileType").CFStringQString(), QString("DLFileTypeDirectory"));
    QCOMPARE(link.statuses[1].value.dict_size(), 0);
}

// ---- paths from the phone ----------------------------------------------------------------------

void TestBackup2Tool::hostilePaths_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("parent") << "../outside";
    QTest::newRow("parent below") << "a/../../outside";
    QTest::newRow("absolute") << "ABS";
    QTest::newRow("through the backup folder") << "UDID/../../outside";
    QTest::newRow("dot") << "./x";
}

void TestBackup2Tool::hostilePaths() {
    QFETCH(QString, path);
    // "ABS" is replaced by the absolute path of the outside folder, which exists only once
    // freshRoot has run.
    if (path == "ABS") path = m_outside;
    path.replace("UDID", kUdid);
    const QString sentinelPath = path + "/sentinel.txt";
    const QString folderPath = path + "/folder";
    // A hash of the whole outside tree, compared after each run so that any change there shows up.
    const QByteArray before = testutil::treeHash(m_outside);
    QVERIFY(testutil::writeFile(m_root + "/" + kUdid + "/inside.txt", "inside"));

    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    // The download comes first: it is answered as missing with -13, and none of the sentinel's
    // bytes go out.
    link.push(downloadMessage({sentinelPath}));
    link.push(uploadMessage(5), ScriptedLink::uploadFile("/var/mobile/z", sentinelPath, "EVIL!") +
                                    ScriptedLink::uploadFile("/var/mobile/z", path + "/new.txt", "EVIL!") +
                                    ScriptedLink::be32(0));
    const QString text = run(tool, link);
    // The upload into the refused place is a failed open: its data are read and dropped.
    QVERIFY2(text.startsWith("backup2tool::recvFileThrow: Write "), qPrintable(text));

    QCOMPARE(testutil::treeHash(m_outside), before);
    QVERIFY(!QFileInfo::exists(m_tmp->path() + "/new.txt"));
    QVERIFY(!QFileInfo::exists(m_root + "/" + kUdid + "/stolen"));
    // The download answered the path as missing, without one byte of the file.
    QVERIFY(!link.sentRaw.contains("keep me"));
    QCOMPARE(link.statuses[0].code, -13);

    // Moves, removals, copies, new folders and listings (after a failed upload no message
    // is served, so they come in a run of their own).
    PlistCFType moves = PlistCFType::createCFDictionary();
    moves.put(sentinelPath, ScriptedLink::str(kUdid + "/stolen"));
    PlistCFType movesIn = PlistCFType::createCFDictionary();
    movesIn.put(kUdid + "/inside.txt", ScriptedLink::str(sentinelPath));
    // Moves out of the outside tree and into it, removals of its file, folder and the path itself,
    // copies both ways, a new folder and a listing, each aimed at the hostile path.
    ScriptedLink rest;
    rest.push(ScriptedLink::message("DLMessageMoveItems", {moves}));
    rest.push(ScriptedLink::message("DLMessageMoveFiles", {movesIn}));
    rest.push(ScriptedLink::message("DLMessageRemoveItems",
                                    {ScriptedLink::strings({sentinelPath, folderPath, path})}));
    rest.push(ScriptedLink::message("DLMessageCopyItem",
                                    {ScriptedLink::str(folderPath), ScriptedLink::str(kUdid + "/copied")}));
    rest.push(ScriptedLink::message("DLMessageCopyItem", {ScriptedLink::str(kUdid + "/inside.txt"),
                                                          ScriptedLink::str(path + "/copied.txt")}));
    rest.push(ScriptedLink::message("DLMessageCreateDirectory", {ScriptedLink::str(path + "/newdir")}));
    rest.push(ScriptedLink::message("DLContentsOfDirectory", {ScriptedLink::str(path)}));
    rest.push(finalMessage(0));
    // The same tool serves this second script after the failed upload.
    QCOMPARE(run(tool, rest), QString());
    QCOMPARE(testutil::treeHash(m_outside), before);
    QVERIFY(QFileInfo::exists(m_root + "/" + kUdid + "/inside.txt"));
    QVERIFY(!QFileInfo::exists(m_root + "/" + kUdid + "/copied"));
    QVERIFY(!QFileInfo::exists(m_tmp->path() + "/newdir"));
    // Seven answers, one per message; the removals and the new folder are judged by the unchanged
    // tree, the listing by being empty.
    QCOMPARE(rest.statuses.size(), 7);
    QVERIFY(rest.statuses[0].code != 0);  // failed moves
    QVERIFY(rest.statuses[1].code != 0);
    QVERIFY(rest.statuses[3].code != 0);  // failed copies
    QVERIFY(rest.statuses[4].code != 0);
    QCOMPARE(rest.statuses[6].value.dict_size(), 0);  // empty listing
}

// Links from the phone's folder to the outside file, folder and tree; each message below uses or
// names one of them.
void TestBackup2Tool::linksAreNotFollowed() {
    const QString b = m_root + "/" + kUdid;
    QVERIFY(QFile::link(m_outside, b + "/outlink"));
    QVERIFY(QFile::link(m_outside + "/sentinel.txt", b + "/filelink"));
    QVERIFY(QFile::link(m_outside + "/folder", b + "/dirlink"));
    QVERIFY(testutil::writeFile(b + "/real/file.txt", "real"));
    const QByteArray before = testutil::treeHash(m_outside);

    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(ScriptedLink::message("DLContentsOfDirectory", {ScriptedLink::str(kUdid)}));
    link.push(ScriptedLink::message("DLContentsOfDirectory", {ScriptedLink::str(kUdid + "/outlink")}));
    link.push(downloadMessage({kUdid + "/filelink", kUdid + "/outlink/sentinel.txt"}));
    link.push(ScriptedLink::message(
        "DLMessageCopyItem", {ScriptedLink::str(kUdid + "/outlink"), ScriptedLink::str(kUdid + "/c1")}));
    link.push(ScriptedLink::message(
        "DLMessageCopyItem", {ScriptedLink::str(kUdid + "/real"), ScriptedLink::str(kUdid + "/dirlink")}));
    link.push(
        ScriptedLink::message("DLMessageCreateDirectory", {ScriptedLink::str(kUdid + "/outlink/made")}));
    link.push(ScriptedLink::message(
        "DLMessageRemoveItems",
        {ScriptedLink::strings({kUdid + "/outlink/sentinel.txt", kUdid + "/dirlink/inner", kUdid + "/outlink",
                                kUdid + "/filelink"})}));
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), QString());
    // The outside tree is unchanged by every message, the removals included.
    QCOMPARE(testutil::treeHash(m_outside), before);
    QVERIFY(QFileInfo::exists(m_outside + "/sentinel.txt"));
    QVERIFY(!QFileInfo::exists(m_outside + "/made"));
    // The listing of the backup folder shows no link, and one through a link shows nothing.
    const PlistCFType top = link.statuses[0].value;
    // Links appear in the listing, if at all, not as entry dictionaries, while the real folder
    // does.
    QVERIFY(!top.get("outlink").isCFDictionary());
    QVERIFY(!top.get("filelink").isCFDictionary());
    QVERIFY(top.get("real").isCFDictionary());
    QCOMPARE(link.statuses[1].value.dict_size(), 0);
    QVERIFY(!link.sentRaw.contains("keep me"));
    QVERIFY(!QFileInfo::exists(b + "/c1/sentinel.txt"));
    // The links themselves were removed, their targets stay.
    QVERIFY(!QFileInfo(b + "/outlink").isSymLink());
    QVERIFY(!QFileInfo(b + "/filelink").isSymLink());
}

// The host's own judgement of the paths a phone names, apart from any hook: its folder and
// what lies below it, never a path that climbs, is absolute, names another phone's folder or
// leads there through a link.
void TestBackup2Tool::ownPaths_data() {
    QTest::addColumn<QString>("path");  // "{udid}", "{other}" and "{root}" are replaced
    QTest::addColumn<bool>("followLink");
    QTest::addColumn<bool>("own");
    // followLink decides only for a link at the end of the path: such a link is the phone's own
    // unfollowed, and not own when followed to another phone or to nothing.
    QTest::newRow("the folder") << "{udid}" << false << true;
    QTest::newRow("the folder with a slash") << "{udid}/" << false << true;
    QTest::newRow("a file") << "{udid}/dir/file" << true << true;
    QTest::newRow("a place not made yet") << "{udid}/new/deeper/file" << false << true;
    QTest::newRow("a link inside") << "{udid}/inlink" << true << true;
    QTest::newRow("through a link inside") << "{udid}/inlink/file" << false << true;
    QTest::newRow("a link to another phone itself") << "{udid}/otherlink" << false << true;
    QTest::newRow("a link to another phone followed") << "{udid}/otherlink" << true << false;
    QTest::newRow("through a link to another phone") << "{udid}/otherlink/secret" << false << false;
    QTest::newRow("a new place through a link to another phone")
        << "{udid}/otherlink/new/file" << false << false;
    QTest::newRow("through a link to a folder outside") << "{udid}/outlink/sentinel.txt" << false << false;
    QTest::newRow("a dangling link followed") << "{udid}/dangling" << true << false;
    QTest::newRow("a dangling link itself") << "{udid}/dangling" << false << true;
    QTest::newRow("climbing into another phone") << "{udid}/../{other}/secret" << false << false;
    // Any . or .. part makes a path not own, even one that would resolve back inside.
    QTest::newRow("climbing back in") << "{udid}/dir/../dir/file" << false << false;
    QTest::newRow("a dot") << "{udid}/./dir/file" << false << false;
    QTest::newRow("another phone") << "{other}/secret" << false << false;
    QTest::newRow("another phone's folder") << "{other}" << false << false;
    // The phone's name must be a whole first part, not just the beginning of one.
    QTest::newRow("a name that begins like the udid") << "{udid}X/file" << false << false;
    QTest::newRow("the udid without its folder") << "{udid}.stale" << false << false;
    QTest::newRow("absolute") << "{root}/{udid}/dir/file" << false << false;
    QTest::newRow("absolute from the udid") << "/{udid}/dir/file" << false << false;
    QTest::newRow("empty") << "" << false << false;
}

void TestBackup2Tool::ownPaths() {
    QFETCH(QString, path);
    QFETCH(bool, followLink);
    QFETCH(bool, own);
    // A second phone's folder beside the first, with a secret file, as the target of otherlink.
    const QString other = QStringLiteral("00008020-0000000000000AB0");
    const QString b = m_root + "/" + kUdid;
    QVERIFY(testutil::writeFile(b + "/dir/file", "own"));
    QVERIFY(testutil::writeFile(m_root + "/" + other + "/secret", "another phone's"));
    QVERIFY(QFile::link(b + "/dir", b + "/inlink"));
    QVERIFY(QFile::link(m_root + "/" + other, b + "/otherlink"));
    QVERIFY(QFile::link(m_outside, b + "/outlink"));
    // A link to a path that is never made.
    QVERIFY(QFile::link(m_tmp->path() + "/nowhere", b + "/dangling"));
    path.replace("{udid}", kUdid).replace("{other}", other).replace("{root}", m_root);
    const backup2tool tool(kUdid, QDir(m_root), {});
    // isOwnPath is called on a const tool, with no message or hook involved.
    QCOMPARE(tool.isOwnPath(path, followLink), own);
}

// A received file is written under a temporary name made new beside its place: whatever
// stands under that name is removed itself, never opened, followed or emptied.
void TestBackup2Tool::receivedFileOverPlanted_data() {
    QTest::addColumn<QString>("planted");
    QTest::newRow("link to a file outside") << "file link";
    QTest::newRow("link to a folder outside") << "folder link";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("pipe") << "fifo";
    QTest::newRow("folder") << "folder";
    QTest::newRow("folder holding a link out") << "folder with link";
}

void TestBackup2Tool::receivedFileOverPlanted() {
    QFETCH(QString, planted);
    const QString place = m_root + "/" + kUdid + "/aa/file";
    // The objects are planted under the temporary name the host is expected to write to: the
    // place's name with .tlx-recv added.
    const QString temp = place + ".tlx-recv";
    QVERIFY(testutil::writeFile(place, "the copy held before"));
    // A known mode on the sentinel, so a change of mode through a planted link shows in the check
    // after the run.
    QVERIFY(QFile::setPermissions(m_outside + "/sentinel.txt", QFile::ReadOwner | QFile::WriteOwner |
                                                                   QFile::ReadGroup | QFile::ReadOther));
    if (planted == "file link") QVERIFY(QFile::link(m_outside + "/sentinel.txt", temp));
    if (planted == "folder link") QVERIFY(QFile::link(m_outside + "/folder", temp));
    if (planted == "dangling link") QVERIFY(QFile::link(m_outside + "/made-through-link", temp));
    // A pipe with no reader: a plain open of it for writing would block.
    if (planted == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(temp).constData(), 0600), 0);
    if (planted.startsWith("folder")) {
        QVERIFY(testutil::writeFile(temp + "/inner/left.txt", "left by an older run"));
        if (planted == "folder with link") QVERIFY(QFile::link(m_outside, temp + "/inner/out"));
    }
    const QByteArray before = testutil::treeHash(m_outside);
    const QFile::Permissions modeBefore = QFileInfo(m_outside + "/sentinel.txt").permissions();

    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    const QByteArray data = pattern(70000, 5);
    link.push(uploadMessage(70000),
              ScriptedLink::uploadFile("/var/mobile/f", kUdid + "/aa/file", data) + ScriptedLink::be32(0));
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), QString());
    // The new data replace the copy held before, and the place is a plain file, not the planted
    // link.
    QCOMPARE(testutil::readFile(place), data);
    QVERIFY(!QFileInfo(place).isSymLink());
    // Owner, group and others as the system keeps them: the file is for this user only.
    QCOMPARE(QFileInfo(place).permissions() & QFile::Permissions(0x7077),
             QFile::ReadOwner | QFile::WriteOwner);
    // Nothing is left under the temporary name, neither the planted object nor a dangling link.
    QVERIFY(!QFileInfo::exists(temp) && !QFileInfo(temp).isSymLink());
    QCOMPARE(testutil::treeHash(m_outside), before);
    // The sentinel's mode is unchanged as well as its bytes.
    QCOMPARE(QFileInfo(m_outside + "/sentinel.txt").permissions(), modeBefore);
    QVERIFY(!QFileInfo::exists(m_outside + "/made-through-link"));
    QCOMPARE(link.statuses.size(), 1);
    QCOMPARE(link.statuses[0].code, 0);
}

// ---- cancel ------------------------------------------------------------------------------------

void TestBackup2Tool::cancelDuringUpload() {
    // A small first file and a 300000-byte second one in one upload, with a final message the run
    // should never reach.
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    QByteArray raw = ScriptedLink::uploadFile("/var/mobile/a", kUdid + "/aa/first", pattern(1000));
    raw += ScriptedLink::uploadFile("/var/mobile/b", kUdid + "/aa/second", pattern(300000));
    raw += ScriptedLink::be32(0);
    link.push(uploadMessage(301000), raw);
    link.push(finalMessage(0));
    // The cancel comes while the second file's blocks arrive.
    link.onReceive = [&](int n) {
        if (n == 20) tool.cancel();
    };
    // A cancelled run ends without a failure text.
    QCOMPARE(run(tool, link), QString());
    // The first file, complete before the cancel, stays; the second is removed rather than left
    // partial.
    QCOMPARE(testutil::readFile(m_root + "/" + kUdid + "/aa/first"), pattern(1000));
    QVERIFY(!QFileInfo::exists(m_root + "/" + kUdid + "/aa/second"));
    // The upload was not answered and the final message never read.
    QCOMPARE(link.statuses.size(), 0);
    QCOMPARE(link.delivered, 1);
}

void TestBackup2Tool::cancelWhileThePhoneIsQuiet() {
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    // quietAtEnd makes each receive after the script is used up a time-out, counted in timeouts.
    link.quietAtEnd = true;
    // The phone announces an upload and then sends nothing.
    link.push(uploadMessage(10), QByteArray());
    link.onReceive = [&](int) {
        if (link.timeouts == 3) tool.cancel();
    };
    QCOMPARE(run(tool, link), QString());
    // Four time-outs in all: the host kept waiting inside the upload until it saw the cancel.
    QCOMPARE(link.timeouts, 4);

    // Quiet between messages: the loop asks again after every time-out. A cancelled tool
    // stays cancelled, so this run has a tool of its own.
    backup2tool second(kUdid, QDir(m_root), {});
    ScriptedLink quiet;
    quiet.quietAtEnd = true;
    quiet.onReceive = [&](int) {
        if (quiet.timeouts == 5) second.cancel();
    };
    QSignalSpy spy(&second, &backup2tool::update);
    QCOMPARE(run(second, quiet), QString());
    // Six updates, one per asking, with the cancel made at the fifth time-out.
    QCOMPARE(spy.count(), 6);
}

void TestBackup2Tool::cancelDuringDownload() {
    const QString b = m_root + "/" + kUdid;
    // A file of five full 32768-byte blocks, followed by a small one.
    QVERIFY(testutil::writeFile(b + "/big", pattern(5 * 32768)));
    QVERIFY(testutil::writeFile(b + "/next", "n"));
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    link.push(downloadMessage({kUdid + "/big", kUdid + "/next"}));
    link.push(finalMessage(0));
    // The tool itself is the receiver context; the cancel comes from the update whose text
    // announces the big file.
    connect(&tool, &backup2tool::update, &tool, [&](double, QString, QString s) {
        if (s.startsWith("Sending big")) tool.cancel();
    });
    QCOMPARE(run(tool, link, backup2tool_restore), QString());
    // Only the name went out: no block, no end of list, no answer.
    QCOMPARE(link.sentRaw, ScriptedLink::name((kUdid + "/big").toUtf8()));
    QCOMPARE(link.statuses.size(), 0);
}

// ---- messages of the wrong shape ---------------------------------------------------------------

void TestBackup2Tool::badShapes_data() {
    // Each message has arguments missing or of the wrong type; expected is the run's text, empty
    // where the run still ends normally.
    QTest::addColumn<PlistCFType>("msg");
    QTest::addColumn<QString>("expected");
    PlistCFType notDict = ScriptedLink::message("DLMessageMoveFiles", {ScriptedLink::strings({"a", "b"})});
    QTest::newRow("move without dictionary") << notDict << "";
    QTest::newRow("download without paths") << ScriptedLink::message("DLMessageDownloadFiles") << "";
    QTest::newRow("download of numbers")
        << ScriptedLink::message("DLMessageDownloadFiles",
                                 {PlistCFType::createCFArray({PlistCFType::createCFNumberInt64(5)})})
        << "";
    QTest::newRow("remove of a string")
        << ScriptedLink::message("DLMessageRemoveItems", {ScriptedLink::str("x")}) << "";
    QTest::newRow("listing of a number")
        << ScriptedLink::message("DLContentsOfDirectory", {PlistCFType::createCFNumberInt64(3)})
        << "ERROR: Malformed DLContentsOfDirectory message";
    QTest::newRow("copy of nothing") << ScriptedLink::message("DLMessageCopyItem")
                                     << "backup2tool::copyItemThrow: invalid message.";
    QTest::newRow("new folder without path") << ScriptedLink::message("DLMessageCreateDirectory") << "";
    QTest::newRow("upload without total") << ScriptedLink::message("DLMessageUploadFiles") << "";
}

void TestBackup2Tool::badShapes() {
    QFETCH(PlistCFType, msg);
    QFETCH(QString, expected);
    const QByteArray before = testutil::treeHash(m_tmp->path());
    backup2tool tool(kUdid, QDir(m_root), {});
    ScriptedLink link;
    // A four-byte zero follows every message, so a shape that starts reading a file list finds its
    // end at once.
    link.push(msg, ScriptedLink::be32(0));
    link.push(finalMessage(0));
    QCOMPARE(run(tool, link), expected);
    // The whole temporary tree, served root and outside alike, must be unchanged by any of these
    // messages.
    QCOMPARE(testutil::treeHash(m_tmp->path()), before);
}

// A main without a GUI application: the test needs only the core event loop and signals.
QTEST_GUILESS_MAIN(TestBackup2Tool)
#include "tst_backup2tool.moc"
