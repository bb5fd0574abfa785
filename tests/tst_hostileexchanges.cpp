// The window's Connect, listings and uploads against a scripted server that floods, breaks off,
// stays silent or lies about what it took, and the password against a host that was typed but
// never connected to. Each row names the server's behaviour and what the user must see.

#include "mainwindow.h"
#include "modaldialogs.h"
#include "residentmemory.h"
#include "scriptedpeer.h"
#include "serverexchange.h"
#include "testfiles.h"
#include "testmessages.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <memory>

using Script = ScriptedPeer::Script;
using Ending = ScriptedPeer::Ending;

// Drives a MainWindow through its widgets and invokable slots against a ScriptedPeer on a local
// port. Each test queues the scripts that the window's next exchanges will meet, acts, then waits
// with the QTRY macros on the log pane, the remote pane, the dialogs that ModalDialogs records and
// the peer's own counters. init gives each test function a fresh HOME, peer, dialog recorder and
// shown window. cleanup destroys the window first and then checks that neither password reached
// the log or the collected messages. Memory is measured from a baseline taken just before the
// hostile reply: waits give up once resident size has grown by GrowthLimitKiB, and checkMemory
// then fails on the peak.
Q_DECLARE_METATYPE(ScriptedPeer::Script)

namespace {

// Both passwords are distinct, searchable strings, so cleanup and passwordGoesOnlyToHostOfConnect
// can look for each one in logs, messages and requests.
const QString Password = QStringLiteral("tide-hostile-5Rw");
const QString OtherPassword = QStringLiteral("tide-typed-later-2Kx");
constexpr qint64 MiB = 1024 * 1024;
// In bytes; the expected reasons below spell it out as "of 200000 bytes".
constexpr qint64 UploadSize = 200000;
// A flood is cut at 64 MiB.
constexpr int FloodTimeoutMs = 120000;
// The window's own limits on a server that makes no progress, shortened.
constexpr std::chrono::seconds IdleLimit {10};
// These match the reasons the rows expect: a stalled upload reports "did not respond for 10 s",
// and an upload taken whole but never closed reports "within 4 s".
constexpr std::chrono::seconds FinishingLimit {4};
#ifdef __SANITIZE_ADDRESS__
// Freed memory stays resident for a while in the sanitizer's quarantine.
constexpr qint64 GrowthLimitKiB = 640 * 1024;
#else
// 256 * 1024 KiB is 256 MiB, and 640 * 1024 KiB under the sanitizer is 640 MiB. Both lie well
// above the 64 MiB at which a flood is cut, yet far below what an uncut flood would take within
// FloodTimeoutMs.
constexpr qint64 GrowthLimitKiB = 256 * 1024;
#endif

// Asks QJsonDocument for its own message on the same bytes, so an expected reason always matches
// whatever the installed Qt reports for that parse failure.
QString parseErrorOf(const QByteArray &bytes)
{
    QJsonParseError error;
    QJsonDocument::fromJson(bytes, &error);
    return error.errorString();
}

// A listing as the share server writes it.
QByteArray listingOf(int files)
{
    // Names are zero-padded to five digits, so entry 0 is "file-00000.txt", the name that
    // doubleClickWhileListingFillsActsOnListedFolder clicks. Sizes are strings, as in entry().
    QJsonArray entries;
    for (int i = 0; i < files; ++i) {
        entries.append(QJsonObject {{QStringLiteral("isDir"), false},
            {QStringLiteral("name"), QStringLiteral("file-%1.txt").arg(i, 5, 10, QLatin1Char('0'))},
            {QStringLiteral("size"), QStringLiteral("4096")}});
    }
    return QJsonDocument(entries).toJson(QJsonDocument::Indented);
}

// A one-entry array, used both as a Connect's listing and as an upload's confirmation listing
// whose size must match what was sent.
QByteArray entry(const QString &name, bool isDir, qint64 size)
{
    return QJsonDocument(
        QJsonArray {QJsonObject {{QStringLiteral("isDir"), isDir}, {QStringLiteral("name"), name},
            {QStringLiteral("size"), QString::number(size)}}})
        .toJson();
}

// The reply opens with start and then repeats floodPattern. With "[" the JSON array is never
// closed, so the window cannot finish parsing and must stop at its size bound.
Script flood(const QByteArray &start, Ending ending = Ending::Close)
{
    Script script {start};
    // A negative floodBytes means no set length; listingReplies tests floodBytes < 0 to single out
    // flood rows.
    script.floodBytes = -1;
    script.floodPattern = QByteArrayLiteral("{\"name\": \"x\", \"isDir\": false},");
    script.ending = ending;
    return script;
}

// Every file below directory, with its size.
QStringList filesBelow(const QString &directory)
{
    QStringList files;
    // Hidden and system files are included, so a partial or temporary file left in HOME also
    // changes the list that the tests compare before and after.
    QDirIterator it(
        directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files << it.filePath() + QLatin1Char(':') + QString::number(it.fileInfo().size());
    }
    // Sorted, because the iterator's order is not fixed and the lists are compared with QCOMPARE.
    files.sort();
    return files;
}

} // namespace

class TestHostileExchanges : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void listingReplies_data();
    void listingReplies();
    void secondConnectEndsFloodingOne();
    void rootLongerThanAnyPathIsRefused();
    void doubleClickWhileListingFillsActsOnListedFolder();
    void uploads_data();
    void uploads();
    void uploadThatStallsEnds();
    void secondTransferToOneTargetIsRefused_data();
    void secondTransferToOneTargetIsRefused();
    void connectEndsArchiveOfEarlierServer();
    void passwordGoesOnlyToHostOfConnect_data();
    void passwordGoesOnlyToHostOfConnect();
    void windowClosedWhileFloodRuns_data();
    void windowClosedWhileFloodRuns();

private:
    // Finds a child by objectName and returns null if none has that name or type. Callers
    // dereference it at once, so a renamed widget crashes the test rather than failing it.
    template<typename T>
    T *widget(const char *name) const
    {
        return m_window->findChild<T *>(QLatin1String(name));
    }
    QListWidget *remotePane() const { return widget<QListWidget>("remoteFileListWidget"); }
    QStringList log() const;
    void connectTo(const ScriptedPeer &peer, const QString &password = Password);
    void connectAndList(const QByteArray &listing);
    void doubleClickRemote(const QString &name);
    void checkMemory(qint64 startKiB) const;
    static bool grewPastLimit(qint64 startKiB);

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<ScriptedPeer> m_peer;
    std::unique_ptr<ModalDialogs> m_dialogs;
    // Declared last, so the implicit destructor would destroy the window before the dialogs, peer
    // and home; cleanup resets them explicitly in that same order.
    std::unique_ptr<MainWindow> m_window;
};

void TestHostileExchanges::initTestCase()
{
    TestMessages::start();
    // The limits are set once for the whole run, before any window is created.
    ServerExchange::setLimitsForTests({IdleLimit, FinishingLimit});
}

void TestHostileExchanges::cleanupTestCase()
{
    TestMessages::stop();
}

void TestHostileExchanges::init()
{
    // Messages left from the previous test would otherwise be blamed on this one by cleanup's
    // password check.
    TestMessages::lines().clear();
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // Each test gets its own HOME. Downloads land there, and filesBelow compares it before and
    // after an exchange.
    qputenv("HOME", QFile::encodeName(m_home->path()));
    m_peer = std::make_unique<ScriptedPeer>();
    // Port 0 lets the system choose a free port; connectTo reads the chosen one back through
    // serverPort().
    QVERIFY(m_peer->listen(QHostAddress::LocalHost, 0));
    m_dialogs = std::make_unique<ModalDialogs>();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestHostileExchanges::cleanup()
{
    // The log is read before the window goes; if init failed before creating it, there is no log
    // to check.
    const QString shown = m_window ? log().join('\n') : QString();
    // The window is destroyed before the peer, so its sockets close while the peer still exists.
    m_window.reset();
    m_dialogs.reset();
    m_peer.reset();
    // Checks both the visible log and every collected message line for either password, whichever
    // one a test used.
    for (const QString &password : {Password, OtherPassword}) {
        QVERIFY(!shown.contains(password));
        for (const QString &line : std::as_const(TestMessages::lines()))
            QVERIFY2(!line.contains(password), qPrintable(line));
    }
    // Removed last, after the window that may still write into HOME is gone.
    m_home.reset();
}

QStringList TestHostileExchanges::log() const
{
    const QString text = widget<QTextEdit>("logTextEdit")->toPlainText();
    // An empty pane gives an empty list rather than one empty line, so log().size() counts real
    // lines and log().mid(lines) yields only the new ones.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void TestHostileExchanges::connectTo(const ScriptedPeer &peer, const QString &password)
{
    widget<QComboBox>("ipLineEdit")->setCurrentText(QStringLiteral("127.0.0.1"));
    widget<QLineEdit>("portLineEdit")->setText(QString::number(peer.serverPort()));
    widget<QLineEdit>("clientPasswordLineEdit")->setText(password);
    QTest::mouseClick(widget<QPushButton>("connectToServerButton"), Qt::LeftButton);
}

void TestHostileExchanges::connectAndList(const QByteArray &listing)
{
    m_peer->queueReply(listing);
    connectTo(*m_peer);
    QTRY_VERIFY(log().contains(QStringLiteral("Remote file list loaded.")));
}

void TestHostileExchanges::doubleClickRemote(const QString &name)
{
    // Matches the item's full text exactly, so "sub" cannot match another item that merely
    // contains it.
    const QList<QListWidgetItem *> found = remotePane()->findItems(name, Qt::MatchExactly);
    QVERIFY2(!found.isEmpty(), qPrintable(name));
    const QPoint centre = remotePane()->visualItemRect(found.first()).center();
    // A single click at the item's centre comes first, then the double-click at the same point in
    // the viewport's coordinates.
    QTest::mouseClick(remotePane()->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(remotePane()->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

// Ends a wait early where a reply grows without bound, before it takes the machine's memory.
bool TestHostileExchanges::grewPastLimit(qint64 startKiB)
{
    // VmRSS is the current resident size from /proc/self/status. A waiting QTRY condition checks
    // it on every poll, so a runaway reply ends the wait long before FloodTimeoutMs.
    return ResidentMemory::statusKiB("VmRSS:") - startKiB >= GrowthLimitKiB;
}

void TestHostileExchanges::checkMemory(qint64 startKiB) const
{
    // VmHWM is the peak resident size, so growth that has already been freed again still counts
    // against the limit.
    const qint64 growth = ResidentMemory::statusKiB("VmHWM:") - startKiB;
    QVERIFY2(growth < GrowthLimitKiB, qPrintable(QStringLiteral("grew %1 KiB").arg(growth)));
}

void TestHostileExchanges::listingReplies_data()
{
    QTest::addColumn<bool>("atConnect"); // else a listing of the folder "sub" after a Connect
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("items"); // in the pane afterwards; -1: as before

    // A Connect that fails must leave the pane as it was: the -1 rows compare against the count
    // that includes the "stale" item added before the Connect.
    QTest::newRow("Connect reply without end is cut at 64 MiB")
        << true << flood("[") << "Connection error: the server's reply is longer than 64 MiB" << -1;
    QTest::newRow("listing without end is cut at 64 MiB")
        << false << flood("[", Ending::StayOpen)
        << "Directory listing failed: the server's reply is longer than 64 MiB" << -1;
    QTest::newRow("Connect reply of 10,000 entries is shown whole")
        << true << Script {listingOf(10000)} << "Remote file list loaded." << 10000;
    // In a subfolder the pane holds one item more than the entries listed (10000 listed, 10001
    // shown). At the root, as in the Connect row, the counts are equal. An empty logLine makes the
    // test wait on that count instead of on a log line.
    QTest::newRow("listing of 10,000 entries is shown whole")
        << false << Script {listingOf(10000)} << "" << 10001;
    QTest::newRow("listing of 25,000 entries is shown whole, a step at a time")
        << false << Script {listingOf(25000)} << "" << 25001;
    // "0," repeated 1000000 times plus the final "0" gives 1000001 elements, one past the limit
    // that the expected line names.
    const QByteArray entries = "[" + QByteArray("0,").repeated(1000000) + "0]";
    QTest::newRow("Connect reply of more than 1,000,000 entries is not read")
        << true << Script {entries}
        << "Connection error: the server's listing is larger than 1000000 entries" << -1;
    QTest::newRow("listing of more than 1,000,000 entries is not read")
        << false << Script {entries}
        << "Directory listing failed: the server's listing is larger than 1000000 entries" << -1;
    // The 5000-character name passes 4096. Only "b" is kept, and the pane then shows 1 entry plus
    // the extra subfolder item, so 2.
    QTest::newRow("listing leaves out an entry whose name is longer than any path")
        << false
        << Script {R"([{"isDir": false, "name": ")" + QByteArray(5000, 'a')
               + R"("}, {"isDir": false, "name": "b"}])"}
        << "Left out 1 entry whose name is longer than 4096 characters." << 2;
}

void TestHostileExchanges::listingReplies()
{
    QFETCH(bool, atConnect);
    QFETCH(Script, script);
    QFETCH(QString, logLine);
    QFETCH(int, items);

    // Listing rows first connect and open the folder "sub". Connect rows seed a "stale" item that
    // a failed Connect must not clear.
    if (!atConnect)
        connectAndList(entry(QStringLiteral("sub"), true, 4096));
    else
        remotePane()->addItem(QStringLiteral("stale"));
    // Captured after the setup exchange, so that log().mid(lines) and the -1 rows' counts see only
    // what the scripted reply caused.
    const int before = remotePane()->count();
    const qsizetype lines = log().size();
    const QStringList files = filesBelow(m_home->path());
    m_peer->queue(script);
    // The baseline for checkMemory and grewPastLimit is taken only now, so the setup listing's
    // memory is not counted.
    const qint64 startKiB = ResidentMemory::startPeak();

    if (atConnect)
        connectTo(*m_peer);
    else
        doubleClickRemote(QStringLiteral("sub"));
    // Rows that succeed are judged by the pane's count; the other rows by their log line or by
    // memory running away.
    if (logLine.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(remotePane()->count(), items, FloodTimeoutMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(
            log().contains(logLine) || grewPastLimit(startKiB), FloodTimeoutMs);

    // Checked before the other results, so a flood that was never cut fails here on memory rather
    // than hanging in later waits.
    checkMemory(startKiB);
    // Both the peer's side and the window's side of each exchange must be closed, whether it ended
    // in success, a cut or a refusal.
    QTRY_COMPARE(m_peer->openConnections(), 0);
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    QCOMPARE(remotePane()->count(), items < 0 ? before : items);
    const QStringList shown = log().mid(lines);
    // Only flood rows have a log line that must come last, and a byte count that shows the cut
    // came at 64 MiB.
    if (script.floodBytes < 0) {
        QVERIFY2(shown.endsWith(logLine), qPrintable(shown.join(" | ")));
        QVERIFY(!shown.contains(QStringLiteral("Remote file list loaded.")));
        // Cut at its bound, not before: what the socket buffers lies beyond it.
        const qint64 flooded = m_peer->bytesFlooded();
        QVERIFY2(flooded >= 64 * MiB && flooded < 96 * MiB, qPrintable(QString::number(flooded)));
    }
    // None of these outcomes opens a dialog: failures of a listing or a Connect are reported only
    // in the log.
    QVERIFY(m_dialogs->seen().isEmpty());
    // A reply that fails, or is cut, writes nothing into HOME.
    QCOMPARE(filesBelow(m_home->path()), files);
}

// Each click of Connect leaves one exchange running, not one more flood each.
void TestHostileExchanges::secondConnectEndsFloodingOne()
{
    // The first connection floods without end; the reply queued next answers the second Connect.
    m_peer->queue(flood("[", Ending::StayOpen));
    m_peer->queueReply(entry(QStringLiteral("second.txt"), false, 1));
    const qint64 startKiB = ResidentMemory::startPeak();
    connectTo(*m_peer);
    // Waiting until 4 MiB have arrived makes sure the first exchange is in mid-flood when Connect
    // is clicked again.
    QTRY_VERIFY(m_peer->bytesFlooded() > 4 * MiB);

    // The other password goes to the same peer, so cleanup also checks that this second password
    // is kept out of the logs.
    connectTo(*m_peer, OtherPassword);
    QTRY_COMPARE(log().count(QStringLiteral("Remote file list loaded.")), 1);
    QTRY_COMPARE(m_peer->openConnections(), 0);
    const qint64 flooded = m_peer->bytesFlooded();
    QVERIFY2(flooded < 64 * MiB, qPrintable(QString::number(flooded)));
    checkMemory(startKiB);
    QCOMPARE(remotePane()->item(0)->text(), QStringLiteral("second.txt"));
    QVERIFY(!log().join('\n').contains(QStringLiteral("longer than")));
    QVERIFY(m_dialogs->seen().isEmpty());
}

// A root of a megabyte is no path: the window neither shows it nor lists it.
void TestHostileExchanges::rootLongerThanAnyPathIsRefused()
{
    // A slash plus 1048576 characters, far past the 4096-character bound that listingReplies' last
    // row reports for names.
    const QString root = QLatin1Char('/') + QString(1024 * 1024, QLatin1Char('a'));
    m_peer->queueReply(R"({"root": ")" + root.toUtf8() + R"("})");
    remotePane()->addItem(QStringLiteral("stale"));
    connectTo(*m_peer);
    QTRY_COMPARE(m_dialogs->titles(), QStringList {QStringLiteral("Error")});

    QCOMPARE(
        m_dialogs->seen().first().text, QStringLiteral("Invalid or unexpected server response."));
    QVERIFY(!log().join('\n').contains(QLatin1String("Root:")));
    QTRY_COMPARE(m_peer->openConnections(), 0);
    // Only the Connect's request reaches the peer: no listing of the refused root is asked for.
    QCOMPARE(m_peer->requests().size(), 1);
    QCOMPARE(remotePane()->count(), 1);
}

// The pane shows the new folder from the first step of its listing on, and so does the window.
void TestHostileExchanges::doubleClickWhileListingFillsActsOnListedFolder()
{
    // Large enough that the listing fills the pane in several steps, so a double-click can land
    // before it is complete.
    constexpr int Entries = 100000;
    connectAndList(entry(QStringLiteral("big"), true, 4096));
    m_peer->queueReply(listingOf(Entries));
    m_peer->queueReply("FILESIZE:2\nok");
    doubleClickRemote(QStringLiteral("big"));
    QTRY_VERIFY(remotePane()->count() > 1);
    // The click must come while the pane is only partly filled, or the test would not show what it
    // claims.
    QVERIFY2(remotePane()->count() < Entries + 1, "the listing was shown whole at once");

    doubleClickRemote(QStringLiteral("file-00000.txt"));
    QTRY_COMPARE(m_dialogs->titles(), QStringList {QStringLiteral("Download Complete")});
    // Request 0 is the Connect, 1 the listing of /big, 2 the download. Its path must hold the
    // folder just listed, not the root.
    QCOMPARE(m_peer->requests().at(2), Password.toUtf8() + "|/big/file-00000.txt");
    QCOMPARE(
        TestFiles::readFile(m_home->filePath(QStringLiteral("file-00000.txt"))), QByteArray("ok"));
    // The listing keeps filling after the download, until all 100000 entries plus the extra
    // subfolder item are shown.
    QTRY_COMPARE(remotePane()->count(), Entries + 1);
}

void TestHostileExchanges::uploads_data()
{
    QTest::addColumn<Script>("check"); // the listing before the upload
    QTest::addColumn<Script>("upload");
    QTest::addColumn<Script>("confirmation"); // the listing after it
    QTest::addColumn<QString>("reason"); // empty: success
    QTest::addColumn<int>("requests"); // that the server receives, the Connect's included

    // The upload request exactly as the window sends it: the password, the target, the declared
    // size, then the file's bytes.
    const QByteArray header =
        QStringLiteral("%1|UPLOAD|/up.bin\nFILESIZE:%2\n").arg(Password).arg(UploadSize).toUtf8();
    // With the header counted in, a script told to read this many bytes takes the whole request
    // before it ends.
    const qint64 whole = header.size() + UploadSize;
    const Script none {"[]"};
    // Sends no reply, reads the whole request, then closes: the server taking everything and
    // finishing normally.
    const Script takesAll {{}, 0, {}, whole, Ending::Close};
    const Script listsWhole {entry(QStringLiteral("up.bin"), false, UploadSize)};

    QTest::newRow("upload that the listing shows whole is a success")
        << none << takesAll << listsWhole << "" << 4;
    // The confirmation lists only the 105 bytes the server read, so the window can name how much
    // it holds.
    QTest::newRow("upload read for 105 bytes, then reset")
        << none << Script {{}, 0, {}, 105, Ending::Reset}
        << Script {entry(QStringLiteral("up.bin"), false, 105)}
        << "the server holds 105 of 200000 bytes" << 4;
    // The server may still be waiting to replace the target: only its close can tell.
    QTest::newRow("upload taken whole but never closed is no success")
        << none << Script {{}, 0, {}, whole, Ending::StayOpen} << listsWhole
        << "the server did not finish the upload within 4 s" << 4;
    // The old file has the new one's size: only the server's own close tells them apart.
    QTest::newRow("upload over a file of its size, read for 105 bytes, then reset")
        << listsWhole << Script {{}, 0, {}, 105, Ending::Reset} << listsWhole
        << "the server reset the connection" << 4;
    QTest::newRow("upload that the server closes a while after its last byte is waited for")
        << none << Script {{}, 0, {}, whole, Ending::Close, 2000} << listsWhole << "" << 4;
    // The confirmation lists an empty folder, so the upload's absence is the reason given.
    QTest::newRow("upload that the listing does not show")
        << none << takesAll << none << "the server did not confirm it" << 4;
    // The confirmation gets an error line, not JSON, so the reason carries QJsonDocument's message
    // for those bytes.
    QTest::newRow("upload whose listing fails cannot be confirmed")
        << none << takesAll << Script {"ERROR: Invalid password.\n"}
        << "the upload could not be confirmed: " + parseErrorOf("ERROR: Invalid password.\n") << 4;
    // Three requests: once the upload's reply is an error, no confirmation listing is asked for.
    QTest::newRow("upload reply of the server's error line")
        << none << Script {"ERROR: Cannot open file for writing.\n", 0, {}, whole, Ending::Close}
        << listsWhole << "ERROR: Cannot open file for writing." << 3;
    QTest::newRow("upload reply without end is cut at 64 KiB")
        << none << flood("x", Ending::StayOpen) << listsWhole
        << "the server's reply is longer than 64 KiB" << 3;
    QTest::newRow("upload reply whose error line holds a frame mark stays one log line")
        << none
        << Script {QStringLiteral("ERROR: Invalid password.\ufdd0[INFO] Upload confirmed: up.bin\n")
                       .toUtf8(),
               0, {}, whole, Ending::Close}
        << listsWhole << "ERROR: Invalid password.\\ufdd0[INFO] Upload confirmed: up.bin" << 3;
    // 31 characters of the line and 8119 of the reply are shown: 8192 with the count.
    QTest::newRow("upload reply of a 64 KiB error line without spaces is shown by its beginning")
        << none
        << Script {"ERROR: " + QByteArray(64 * 1024 - 8, 'x') + "\n", 0, {}, whole, Ending::Close}
        << listsWhole
        << "ERROR: " + QString(8112, QLatin1Char('x')) + " ... (57416 characters more)" << 3;
    // "0," repeated 1000001 times plus "0" gives 1000002 elements. The check fails, so the upload
    // itself is never sent: two requests.
    QTest::newRow("listing before the upload too large to read ends the upload")
        << Script {"[" + QByteArray("0,").repeated(1000001) + "0]"} << takesAll << listsWhole
        << "the server's listing is larger than 1000000 entries" << 2;
    // The check's flood is cut at 64 MiB, and again only the Connect and the check reach the
    // server.
    QTest::newRow("listing before the upload without end is cut at 64 MiB")
        << flood("[", Ending::StayOpen) << takesAll << listsWhole
        << "the server's reply is longer than 64 MiB" << 2;
}

void TestHostileExchanges::uploads()
{
    QFETCH(Script, check);
    QFETCH(Script, upload);
    QFETCH(Script, confirmation);
    QFETCH(QString, reason);
    QFETCH(int, requests);

    const QString local = m_home->filePath(QStringLiteral("up.bin"));
    TestFiles::writeFile(local, TestFiles::randomBytes(UploadSize));
    connectAndList("[]");
    const QStringList files = filesBelow(m_home->path());
    for (const Script &script : {check, upload, confirmation})
        m_peer->queue(script);
    const qint64 startKiB = ResidentMemory::startPeak();

    // An upload.bin that the check lists is overwritten.
    const int conflicts = check.reply.contains("up.bin") ? 1 : 0;
    if (conflicts)
        m_dialogs->answerNext(ModalDialogs::press(QMessageBox::Yes));

    // uploadFile is called by name through the meta-object system; invokeMethod returns false if
    // no such invokable exists, which fails the QVERIFY.
    QVERIFY(QMetaObject::invokeMethod(
        m_window.get(), "uploadFile", Q_ARG(QString, local), Q_ARG(QString, QStringLiteral("/"))));
    // Waits for the result box (after the conflict question, if any), or stops early if memory
    // runs away.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_dialogs->seen().size() == 1 + conflicts || grewPastLimit(startKiB), FloodTimeoutMs);
    checkMemory(startKiB);

    const SeenDialog box = m_dialogs->seen().last();
    // Each line of the log is one block of its own, whatever the server sent.
    QCOMPARE(widget<QTextEdit>("logTextEdit")->document()->blockCount(), log().size());
    if (reason.isEmpty()) {
        QCOMPARE(box.title, QStringLiteral("Success"));
        QCOMPARE(box.text, QStringLiteral("File uploaded: up.bin"));
        QCOMPARE(log().last(), QStringLiteral("[INFO] File uploaded: up.bin"));
    } else {
        const QString line = QStringLiteral("[ERROR] Upload failed: up.bin: ") + reason;
        QCOMPARE(box.title, QStringLiteral("Upload Failed"));
        QCOMPARE(box.text, line);
        QCOMPARE(log().last(), line);
        QVERIFY(!log().join('\n').contains(QStringLiteral("File uploaded")));
    }
    QTRY_COMPARE(m_peer->openConnections(), 0);
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    QCOMPARE(m_peer->requests().size(), requests);
    // Request 1 is always the check listing of the target folder. Request 3, when sent, is the
    // confirmation of that same folder.
    const QByteArray listRoot = "LIST|" + Password.toUtf8() + "|/";
    QCOMPARE(m_peer->requests().at(1), listRoot);
    if (requests > 2)
        QVERIFY(m_peer->requests().at(2).startsWith(Password.toUtf8() + "|UPLOAD|/up.bin\n"));
    if (requests > 3)
        QCOMPARE(m_peer->requests().at(3), listRoot);
    // An upload, whatever its outcome, must leave the local files in HOME untouched.
    QCOMPARE(filesBelow(m_home->path()), files);
}

// A server that stops reading part-way and stays open: the upload ends at the idle limit.
void TestHostileExchanges::uploadThatStallsEnds()
{
    const QString local = m_home->filePath(QStringLiteral("big.bin"));
    // 16 MiB is far more than the socket buffers can hold once the peer stops reading after 105
    // bytes, so the window's writes stall rather than finish.
    TestFiles::writeFile(local, QByteArray(16 * MiB, 'b'));
    connectAndList("[]");
    m_peer->queueReply("[]");
    m_peer->queue(Script {{}, 0, {}, 105, Ending::StayOpen});
    m_peer->queueReply("[]");

    QVERIFY(QMetaObject::invokeMethod(
        m_window.get(), "uploadFile", Q_ARG(QString, local), Q_ARG(QString, QStringLiteral("/"))));
    // The wait is longer than IdleLimit, so the upload has time to hit that limit and report.
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->seen().size(), 1, FloodTimeoutMs);

    // Built from IdleLimit, so the expected text follows that constant: 10 s here.
    const QString line =
        QStringLiteral("[ERROR] Upload failed: big.bin: the server did not respond "
                       "for %1 s")
            .arg(IdleLimit.count());
    QCOMPARE(m_dialogs->seen().first().title, QStringLiteral("Upload Failed"));
    QCOMPARE(m_dialogs->seen().first().text, line);
    QCOMPARE(log().last(), line);
    // The peer reads no more, so it does not see the close.
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
}

void TestHostileExchanges::secondTransferToOneTargetIsRefused_data()
{
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QList<Script>>("scripts"); // after the Connect's listing
    QTest::addColumn<QString>("line"); // that refuses the second transfer
    QTest::addColumn<int>("requests"); // that the server receives, the Connect's included

    // Reads 10 bytes of the upload and stays open, so the first upload remains in progress.
    const Script slow {{}, 0, {}, 10, Ending::StayOpen};
    // The first download gets its size and 2 of 5 bytes, then the connection stays open, so it is
    // still writing <home>/a.txt when the second starts.
    QTest::newRow("download into the file that a running download writes")
        << "download" << QList<Script> {Script {"FILESIZE:5\nhe", 0, {}, -1, Ending::StayOpen}}
        << "[DOWNLOAD] Failed: a.txt: another transfer of this window is writing <home>/a.txt" << 2;
    // Four requests: the Connect, the first transfer's check and upload, and the second transfer's
    // check before it is refused.
    QTest::newRow("upload to the target that a running upload writes")
        << "upload" << QList<Script> {Script {"[]"}, slow, Script {"[]"}}
        << "[ERROR] Upload failed: a.txt: another transfer of this window is writing /a.txt" << 4;
}

// Two transfers to one target would both be reported, and only one file would be left. The
// second asks as for a file that exists, and Overwrite does not replace one still being written.
void TestHostileExchanges::secondTransferToOneTargetIsRefused()
{
    QFETCH(QString, direction);
    QFETCH(QList<Script>, scripts);
    QFETCH(QString, line);
    QFETCH(int, requests);
    // HOME is a fresh temporary folder each run, so the expected line gets its path only here.
    line.replace(QLatin1String("<home>"), m_home->path());
    // Two local files with one name, in folders "one" and "two"; each holds its folder's name as
    // content.
    for (const char *folder : {"one", "two"}) {
        QVERIFY(QDir().mkpath(m_home->filePath(folder)));
        TestFiles::writeFile(m_home->filePath(folder + QStringLiteral("/a.txt")), folder);
    }
    connectAndList("[]");
    for (const Script &script : std::as_const(scripts))
        m_peer->queue(script);
    // Yes is answered to the File Conflict question, so the refusal comes from the running
    // transfer and not from the user declining.
    m_dialogs->answerNext(ModalDialogs::press(QMessageBox::Yes));
    const auto transfer = [this, direction](const QString &folder) {
        if (direction == QLatin1String("download")) {
            return QMetaObject::invokeMethod(m_window.get(), "downloadFile",
                Q_ARG(QString, QLatin1Char('/') + folder + QStringLiteral("/a.txt")),
                Q_ARG(QString, m_home->filePath(QStringLiteral("a.txt"))));
        }
        return QMetaObject::invokeMethod(m_window.get(), "uploadFile",
            Q_ARG(QString, m_home->filePath(folder + QStringLiteral("/a.txt"))),
            Q_ARG(QString, QStringLiteral("/")));
    };

    QVERIFY(transfer(QStringLiteral("one")));
    // For an upload the count awaited is one less: only the second transfer's check is still to
    // come. For a download the second transfer sends nothing.
    QTRY_COMPARE(m_peer->requests().size(), requests - (direction == QLatin1String("upload")));
    // Waits until the latest request has arrived with content, so the first transfer is under way
    // before the second starts.
    QTRY_VERIFY(!m_peer->requests().last().isEmpty());
    QVERIFY(transfer(QStringLiteral("two")));
    QTRY_VERIFY(log().contains(line));

    QCOMPARE(m_dialogs->seen().first().title, QStringLiteral("File Conflict"));
    QCOMPARE(m_peer->requests().size(), requests);
    QVERIFY(!log().join('\n').contains(QStringLiteral("saved successfully")));
    QVERIFY(!log().join('\n').contains(QStringLiteral("File uploaded")));
    // Neither download completed, so nothing was saved at the target in HOME.
    QVERIFY(!QFile::exists(m_home->filePath(QStringLiteral("a.txt"))));
}

// An archive is fetched from the server that made it; a Connect to another ends it first.
void TestHostileExchanges::connectEndsArchiveOfEarlierServer()
{
    connectAndList(entry(QStringLiteral("docs"), true, 4096));
    // The archive request gets no reply and the connection stays open, so the exchange is still
    // running when the new Connect comes.
    m_peer->queue(Script {{}, 0, {}, -1, Ending::StayOpen});
    remotePane()->setCurrentRow(0);
    // Row 0 is "docs", the only entry of the Connect's listing.
    QVERIFY(QMetaObject::invokeMethod(m_window.get(), "compressAndDownloadSelectedRemoteItems"));
    QTRY_COMPARE(m_peer->requests().size(), 2);
    QTRY_VERIFY(!m_peer->requests().last().isEmpty());

    // A second server on another free port, the one the new Connect goes to.
    ScriptedPeer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    other.queueReply("[]");
    connectTo(other, OtherPassword);
    QTRY_COMPARE(log().count(QStringLiteral("Remote file list loaded.")), 2);
    // The earlier server's connections all close: the new Connect ended the pending archive
    // exchange.
    QTRY_COMPARE(m_peer->openConnections(), 0);

    // The new server receives only its listing, with its own password, and never the archive
    // request of the earlier server.
    QCOMPARE(other.requests(), QList<QByteArray> {"LIST|" + OtherPassword.toUtf8() + "|/"});
    QVERIFY(m_dialogs->seen().isEmpty());
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
}

void TestHostileExchanges::passwordGoesOnlyToHostOfConnect_data()
{
    QTest::addColumn<QString>("exchange");
    QTest::addColumn<QList<QByteArray>>("replies"); // of the Connect's server
    QTest::addColumn<QString>("box"); // that ends the exchange, empty for none

    QTest::newRow("listing by double-click on a folder")
        << "listing" << QList<QByteArray> {"[]"} << "";
    QTest::newRow("download by double-click on a file")
        << "download" << QList<QByteArray> {"FILESIZE:2\nok"} << "Download Complete";
    // "[]" answers the check and the empty reply the upload. The confirmation lists up.txt with
    // size 3, the length of the local "up\n".
    QTest::newRow("upload, its check and its confirmation")
        << "upload" << QList<QByteArray> {"[]", "", entry(QStringLiteral("up.txt"), false, 3)}
        << "Success";
    // The server answers the archive request with a path, then sends the archive's download.
    QTest::newRow("archive and its download")
        << "archive" << QList<QByteArray> {"/tmp/sub_compressed.zip\n", "FILESIZE:2\nok"}
        << "Download Complete";
}

// A host typed, or completed inline, after a Connect gets nothing until a Connect to it.
void TestHostileExchanges::passwordGoesOnlyToHostOfConnect()
{
    QFETCH(QString, exchange);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QString, box);
    const QString local = m_home->filePath(QStringLiteral("up.txt"));
    TestFiles::writeFile(local, "up\n");
    // Entries without a size; "sub" is double-clicked for a listing and "f.txt" for a download.
    connectAndList(R"([{"isDir": true, "name": "sub"}, {"isDir": false, "name": "f.txt"}])");
    for (const QByteArray &reply : replies)
        m_peer->queueReply(reply);
    ScriptedPeer typed;
    QVERIFY(typed.listen(QHostAddress::LocalHost, 0));
    // Port and password now name another server and password, while the host stays the one
    // connected to; no Connect follows.
    widget<QLineEdit>("portLineEdit")->setText(QString::number(typed.serverPort()));
    widget<QLineEdit>("clientPasswordLineEdit")->setText(OtherPassword);

    if (exchange == QLatin1String("listing")) {
        doubleClickRemote(QStringLiteral("sub"));
        QTRY_COMPARE(remotePane()->count(), 1);
    } else if (exchange == QLatin1String("download")) {
        doubleClickRemote(QStringLiteral("f.txt"));
    } else if (exchange == QLatin1String("upload")) {
        QVERIFY(QMetaObject::invokeMethod(m_window.get(), "uploadFile", Q_ARG(QString, local),
            Q_ARG(QString, QStringLiteral("/"))));
    } else {
        remotePane()->setCurrentRow(0);
        QVERIFY(
            QMetaObject::invokeMethod(m_window.get(), "compressAndDownloadSelectedRemoteItems"));
    }
    if (!box.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->titles(), QStringList {box}, FloodTimeoutMs);
    QTRY_COMPARE(m_peer->openConnections(), 0);

    // The typed server gets nothing, so no request, and no password, went to it.
    QVERIFY(typed.requests().isEmpty());
    // One request per queued reply plus the Connect's, each carrying the Connect's password and
    // never the typed one.
    QCOMPARE(m_peer->requests().size(), replies.size() + 1);
    for (const QByteArray &request : m_peer->requests()) {
        QVERIFY2(request.contains(Password.toUtf8()), request.constData());
        QVERIFY(!request.contains(OtherPassword.toUtf8()));
    }
}

void TestHostileExchanges::windowClosedWhileFloodRuns_data()
{
    QTest::addColumn<QString>("exchange");
    QTest::newRow("Connect") << "connect";
    QTest::newRow("listing") << "listing";
}

// The window goes while a reply streams in: nothing reports to it, and the flood stops.
void TestHostileExchanges::windowClosedWhileFloodRuns()
{
    QFETCH(QString, exchange);
    if (exchange == QLatin1String("listing"))
        connectAndList(entry(QStringLiteral("sub"), true, 4096));
    m_peer->queue(flood("[", Ending::StayOpen));
    // The dialogs seen so far, so that any box opened after the window is gone would show.
    const int boxes = m_dialogs->seen().size();

    if (exchange == QLatin1String("listing"))
        doubleClickRemote(QStringLiteral("sub"));
    else
        connectTo(*m_peer);
    QTRY_VERIFY(m_peer->bytesFlooded() > 4 * MiB);

    // Closed and then destroyed while the flood is still streaming in.
    m_window->close();
    m_window.reset();
    QTRY_COMPARE(m_peer->openConnections(), 0);
    // Under 64 MiB shows the flood stopped because the window went, not because the size bound was
    // reached.
    QVERIFY(m_peer->bytesFlooded() < 64 * MiB);
    QCOMPARE(m_dialogs->seen().size(), boxes);
}

QTEST_MAIN(TestHostileExchanges)
#include "tst_hostileexchanges.moc"
