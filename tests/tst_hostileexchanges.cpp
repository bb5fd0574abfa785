// The window's Connect, listings and uploads against a scripted server that floods, breaks off,
// stays silent or lies about what it took, and the password against a host that was typed but
// never connected to. Each row names the server's behaviour and what the user must see.

#include "mainwindow.h"
#include "modaldialogs.h"
#include "residentmemory.h"
#include "scriptedpeer.h"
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

Q_DECLARE_METATYPE(ScriptedPeer::Script)

namespace {

const QString Password = QStringLiteral("tide-hostile-5Rw");
const QString OtherPassword = QStringLiteral("tide-typed-later-2Kx");
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 UploadSize = 200000;
// A flood is cut at 64 MiB; the wait for an upload's close is 10 s.
constexpr int FloodTimeoutMs = 120000;
#ifdef __SANITIZE_ADDRESS__
// Freed memory stays resident for a while in the sanitizer's quarantine.
constexpr qint64 GrowthLimitKiB = 640 * 1024;
#else
constexpr qint64 GrowthLimitKiB = 256 * 1024;
#endif

QString parseErrorOf(const QByteArray &bytes)
{
    QJsonParseError error;
    QJsonDocument::fromJson(bytes, &error);
    return error.errorString();
}

// A listing as the share server writes it.
QByteArray listingOf(int files)
{
    QJsonArray entries;
    for (int i = 0; i < files; ++i) {
        entries.append(QJsonObject {{QStringLiteral("isDir"), false},
            {QStringLiteral("name"), QStringLiteral("file-%1.txt").arg(i, 5, 10, QLatin1Char('0'))},
            {QStringLiteral("size"), QStringLiteral("4096")}});
    }
    return QJsonDocument(entries).toJson(QJsonDocument::Indented);
}

QByteArray entry(const QString &name, bool isDir, qint64 size)
{
    return QJsonDocument(
        QJsonArray {QJsonObject {{QStringLiteral("isDir"), isDir}, {QStringLiteral("name"), name},
            {QStringLiteral("size"), QString::number(size)}}})
        .toJson();
}

Script flood(const QByteArray &start, Ending ending = Ending::Close)
{
    Script script {start};
    script.floodBytes = -1;
    script.floodPattern = QByteArrayLiteral("{\"name\": \"x\", \"isDir\": false},");
    script.ending = ending;
    return script;
}

// Every file below directory, with its size.
QStringList filesBelow(const QString &directory)
{
    QStringList files;
    QDirIterator it(
        directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files << it.filePath() + QLatin1Char(':') + QString::number(it.fileInfo().size());
    }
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
    void passwordGoesOnlyToHostOfConnect_data();
    void passwordGoesOnlyToHostOfConnect();
    void windowClosedWhileFloodRuns_data();
    void windowClosedWhileFloodRuns();

private:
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
    std::unique_ptr<MainWindow> m_window;
};

void TestHostileExchanges::initTestCase()
{
    TestMessages::start();
}

void TestHostileExchanges::cleanupTestCase()
{
    TestMessages::stop();
}

void TestHostileExchanges::init()
{
    TestMessages::lines().clear();
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", QFile::encodeName(m_home->path()));
    m_peer = std::make_unique<ScriptedPeer>();
    QVERIFY(m_peer->listen(QHostAddress::LocalHost, 0));
    m_dialogs = std::make_unique<ModalDialogs>();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestHostileExchanges::cleanup()
{
    const QString shown = m_window ? log().join('\n') : QString();
    m_window.reset();
    m_dialogs.reset();
    m_peer.reset();
    for (const QString &password : {Password, OtherPassword}) {
        QVERIFY(!shown.contains(password));
        for (const QString &line : std::as_const(TestMessages::lines()))
            QVERIFY2(!line.contains(password), qPrintable(line));
    }
    m_home.reset();
}

QStringList TestHostileExchanges::log() const
{
    const QString text = widget<QTextEdit>("logTextEdit")->toPlainText();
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
    const QList<QListWidgetItem *> found = remotePane()->findItems(name, Qt::MatchExactly);
    QVERIFY2(!found.isEmpty(), qPrintable(name));
    const QPoint centre = remotePane()->visualItemRect(found.first()).center();
    QTest::mouseClick(remotePane()->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(remotePane()->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

// Ends a wait early where a reply grows without bound, before it takes the machine's memory.
bool TestHostileExchanges::grewPastLimit(qint64 startKiB)
{
    return ResidentMemory::statusKiB("VmRSS:") - startKiB >= GrowthLimitKiB;
}

void TestHostileExchanges::checkMemory(qint64 startKiB) const
{
    const qint64 growth = ResidentMemory::statusKiB("VmHWM:") - startKiB;
    QVERIFY2(growth < GrowthLimitKiB, qPrintable(QStringLiteral("grew %1 KiB").arg(growth)));
}

void TestHostileExchanges::listingReplies_data()
{
    QTest::addColumn<bool>("atConnect"); // else a listing of the folder "sub" after a Connect
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("items"); // in the pane afterwards; -1: as before

    QTest::newRow("Connect reply without end is cut at 64 MiB")
        << true << flood("[") << "Connection error: the server's reply is longer than 64 MiB" << -1;
    QTest::newRow("listing without end is cut at 64 MiB")
        << false << flood("[", Ending::StayOpen)
        << "Directory listing failed: the server's reply is longer than 64 MiB" << -1;
    QTest::newRow("Connect reply of 10,000 entries is shown whole")
        << true << Script {listingOf(10000)} << "Remote file list loaded." << 10000;
    QTest::newRow("listing of 10,000 entries is shown whole")
        << false << Script {listingOf(10000)} << "" << 10001;
    QTest::newRow("listing of 25,000 entries is shown whole, a step at a time")
        << false << Script {listingOf(25000)} << "" << 25001;
    const QByteArray entries = "[" + QByteArray("0,").repeated(1000000) + "0]";
    QTest::newRow("Connect reply of more than 1,000,000 entries is not read")
        << true << Script {entries}
        << "Connection error: the server's listing is larger than 1000000 entries" << -1;
    QTest::newRow("listing of more than 1,000,000 entries is not read")
        << false << Script {entries}
        << "Directory listing failed: the server's listing is larger than 1000000 entries" << -1;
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

    if (!atConnect)
        connectAndList(entry(QStringLiteral("sub"), true, 4096));
    else
        remotePane()->addItem(QStringLiteral("stale"));
    const int before = remotePane()->count();
    const qsizetype lines = log().size();
    const QStringList files = filesBelow(m_home->path());
    m_peer->queue(script);
    const qint64 startKiB = ResidentMemory::startPeak();

    if (atConnect)
        connectTo(*m_peer);
    else
        doubleClickRemote(QStringLiteral("sub"));
    if (logLine.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(remotePane()->count(), items, FloodTimeoutMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(
            log().contains(logLine) || grewPastLimit(startKiB), FloodTimeoutMs);

    checkMemory(startKiB);
    QTRY_COMPARE(m_peer->openConnections(), 0);
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    QCOMPARE(remotePane()->count(), items < 0 ? before : items);
    const QStringList shown = log().mid(lines);
    if (script.floodBytes < 0) {
        QVERIFY2(shown.endsWith(logLine), qPrintable(shown.join(" | ")));
        QVERIFY(!shown.contains(QStringLiteral("Remote file list loaded.")));
        // Cut at its bound, not before: what the socket buffers lies beyond it.
        const qint64 flooded = m_peer->bytesFlooded();
        QVERIFY2(flooded >= 64 * MiB && flooded < 96 * MiB, qPrintable(QString::number(flooded)));
    }
    QVERIFY(m_dialogs->seen().isEmpty());
    QCOMPARE(filesBelow(m_home->path()), files);
}

// Each click of Connect leaves one exchange running, not one more flood each.
void TestHostileExchanges::secondConnectEndsFloodingOne()
{
    m_peer->queue(flood("[", Ending::StayOpen));
    m_peer->queueReply(entry(QStringLiteral("second.txt"), false, 1));
    const qint64 startKiB = ResidentMemory::startPeak();
    connectTo(*m_peer);
    QTRY_VERIFY(m_peer->bytesFlooded() > 4 * MiB);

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
    const QString root = QLatin1Char('/') + QString(1024 * 1024, QLatin1Char('a'));
    m_peer->queueReply(R"({"root": ")" + root.toUtf8() + R"("})");
    remotePane()->addItem(QStringLiteral("stale"));
    connectTo(*m_peer);
    QTRY_COMPARE(m_dialogs->titles(), QStringList {QStringLiteral("Error")});

    QCOMPARE(
        m_dialogs->seen().first().text, QStringLiteral("Invalid or unexpected server response."));
    QVERIFY(!log().join('\n').contains(QLatin1String("Root:")));
    QTRY_COMPARE(m_peer->openConnections(), 0);
    QCOMPARE(m_peer->requests().size(), 1);
    QCOMPARE(remotePane()->count(), 1);
}

// The pane shows the new folder from the first step of its listing on, and so does the window.
void TestHostileExchanges::doubleClickWhileListingFillsActsOnListedFolder()
{
    constexpr int Entries = 100000;
    connectAndList(entry(QStringLiteral("big"), true, 4096));
    m_peer->queueReply(listingOf(Entries));
    m_peer->queueReply("FILESIZE:2\nok");
    doubleClickRemote(QStringLiteral("big"));
    QTRY_VERIFY(remotePane()->count() > 1);
    QVERIFY2(remotePane()->count() < Entries + 1, "the listing was shown whole at once");

    doubleClickRemote(QStringLiteral("file-00000.txt"));
    QTRY_COMPARE(m_dialogs->titles(), QStringList {QStringLiteral("Download Complete")});
    QCOMPARE(m_peer->requests().at(2), Password.toUtf8() + "|/big/file-00000.txt");
    QCOMPARE(
        TestFiles::readFile(m_home->filePath(QStringLiteral("file-00000.txt"))), QByteArray("ok"));
    QTRY_COMPARE(remotePane()->count(), Entries + 1);
}

void TestHostileExchanges::uploads_data()
{
    QTest::addColumn<Script>("check"); // the listing before the upload
    QTest::addColumn<Script>("upload");
    QTest::addColumn<Script>("confirmation"); // the listing after it
    QTest::addColumn<QString>("reason"); // empty: success
    QTest::addColumn<int>("requests"); // that the server receives, the Connect's included

    const QByteArray header =
        QStringLiteral("%1|UPLOAD|/up.bin\nFILESIZE:%2\n").arg(Password).arg(UploadSize).toUtf8();
    const qint64 whole = header.size() + UploadSize;
    const Script none {"[]"};
    const Script takesAll {{}, 0, {}, whole, Ending::Close};
    const Script listsWhole {entry(QStringLiteral("up.bin"), false, UploadSize)};

    QTest::newRow("upload that the listing shows whole is a success")
        << none << takesAll << listsWhole << "" << 4;
    QTest::newRow("upload read for 105 bytes, then reset")
        << none << Script {{}, 0, {}, 105, Ending::Reset}
        << Script {entry(QStringLiteral("up.bin"), false, 105)}
        << "the server holds 105 of 200000 bytes" << 4;
    QTest::newRow("upload taken whole but never closed is closed on and checked")
        << none << Script {{}, 0, {}, whole, Ending::StayOpen} << listsWhole << "" << 4;
    QTest::newRow("upload that the listing does not show")
        << none << takesAll << none << "the server did not confirm it" << 4;
    QTest::newRow("upload whose listing fails cannot be confirmed")
        << none << takesAll << Script {"ERROR: Invalid password.\n"}
        << "the upload could not be confirmed: " + parseErrorOf("ERROR: Invalid password.\n") << 4;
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

    QVERIFY(QMetaObject::invokeMethod(
        m_window.get(), "uploadFile", Q_ARG(QString, local), Q_ARG(QString, QStringLiteral("/"))));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_dialogs->seen().size() == 1 || grewPastLimit(startKiB), FloodTimeoutMs);
    checkMemory(startKiB);

    const SeenDialog box = m_dialogs->seen().first();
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
    const QByteArray listRoot = "LIST|" + Password.toUtf8() + "|/";
    QCOMPARE(m_peer->requests().at(1), listRoot);
    if (requests > 2)
        QVERIFY(m_peer->requests().at(2).startsWith(Password.toUtf8() + "|UPLOAD|/up.bin\n"));
    if (requests > 3)
        QCOMPARE(m_peer->requests().at(3), listRoot);
    QCOMPARE(filesBelow(m_home->path()), files);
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
    QTest::newRow("upload, its check and its confirmation")
        << "upload" << QList<QByteArray> {"[]", "", entry(QStringLiteral("up.txt"), false, 3)}
        << "Success";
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
    connectAndList(R"([{"isDir": true, "name": "sub"}, {"isDir": false, "name": "f.txt"}])");
    for (const QByteArray &reply : replies)
        m_peer->queueReply(reply);
    ScriptedPeer typed;
    QVERIFY(typed.listen(QHostAddress::LocalHost, 0));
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

    QVERIFY(typed.requests().isEmpty());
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
    const int boxes = m_dialogs->seen().size();

    if (exchange == QLatin1String("listing"))
        doubleClickRemote(QStringLiteral("sub"));
    else
        connectTo(*m_peer);
    QTRY_VERIFY(m_peer->bytesFlooded() > 4 * MiB);

    m_window->close();
    m_window.reset();
    QTRY_COMPARE(m_peer->openConnections(), 0);
    QVERIFY(m_peer->bytesFlooded() < 64 * MiB);
    QCOMPARE(m_dialogs->seen().size(), boxes);
}

QTEST_MAIN(TestHostileExchanges)
#include "tst_hostileexchanges.moc"
