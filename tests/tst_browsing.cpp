// Connect, remote listings and navigation in both panes, as the user drives them: typed fields,
// button clicks and double-clicks, against the real share server on 127.0.0.1:12345 or, for
// replies that the real server never gives, a scripted peer.

#include "FileSharingServer.h"
#include "ShareProtocol.h"
#include "localfilelistwidget.h"
#include "mainwindow.h"
#include "modaldialogs.h"
#include "paneitem.h"
#include "remotefilelistwidget.h"
#include "scriptedpeer.h"
#include "testfiles.h"
#include "testmessages.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace {

// Counts recorded messages beginning with prefix; a count that grows by one tells a test that one
// more such event happened.
int debugLinesStartingWith(const QString &prefix)
{
    int count = 0;
    for (const QString &line : std::as_const(TestMessages::lines()))
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

// Only messages from index first on, so a test can take lines().size() as a mark and look at what
// came after it.
QStringList debugLinesFrom(qsizetype first, const QString &prefix)
{
    QStringList lines;
    for (qsizetype i = first; i < TestMessages::lines().size(); ++i) {
        if (TestMessages::lines().at(i).startsWith(prefix))
            lines << TestMessages::lines().at(i);
    }
    return lines;
}

// Cleanup fails a test if either password shows up in the window's log or in any recorded message.
const QString SharePassword = QStringLiteral("tide-browse-8Tq");
const QString OtherPassword = QStringLiteral("tide-other-3Mv");
// The socket's text for a peer that closes; after every answered Connect the log holds it, since
// the server closes once it has replied.
const QString RemoteClosed =
    QStringLiteral("Connection error: The remote host closed the connection");

// A host lookup may have to wait for a name server that never answers.
constexpr int FailureTimeoutMs = 30000;

// The socket's own text for a connection to host and port that never opens.
QString connectionFailureText(const QString &host, quint16 port)
{
    // Asks a fresh socket of its own for the same host and port, so the expected text is the
    // platform's own wording. The error may be reported during connectToHost itself; the wait runs
    // only when none has been seen, because QSignalSpy::wait only waits for a new emission.
    QTcpSocket probe;
    QSignalSpy failed(&probe, &QAbstractSocket::errorOccurred);
    probe.connectToHost(host, port);
    if (failed.isEmpty())
        failed.wait(FailureTimeoutMs);
    return probe.errorString();
}

// Whatever QJsonDocument reports for these bytes, so expected box texts follow the library's
// wording.
QString parseErrorOf(const QByteArray &bytes)
{
    QJsonParseError error;
    QJsonDocument::fromJson(bytes, &error);
    return error.errorString();
}

// Items as "text:kind", in pane order.
QStringList paneItems(const QListWidget *pane)
{
    QStringList items;
    for (int i = 0; i < pane->count(); ++i) {
        const QListWidgetItem *item = pane->item(i);
        // Items added by hand carry no role data, so a test's "stale" item shows as "stale:".
        items << item->text() + QLatin1Char(':') + item->data(Qt::UserRole).toString();
    }
    return items;
}

// What the share server lists for directory, as pane items.
QStringList serverListing(const QString &directory)
{
    // Asks ShareProtocol for the server's reply to directory and turns each object of its array
    // into "name:dir" or "name:file"; no ".." entry is added, so tests prepend it where a pane
    // shows one.
    QStringList items;
    const QJsonArray entries =
        QJsonDocument::fromJson(ShareProtocol::listingReply(directory)).array();
    for (const QJsonValue &entry : entries) {
        const QJsonObject object = entry.toObject();
        items << object.value("name").toString()
                + (object.value("isDir").toBool() ? QStringLiteral(":dir")
                                                  : QStringLiteral(":file"));
    }
    return items;
}

QStringList logLines(const QTextEdit *log)
{
    const QString text = log->toPlainText();
    // Splitting an empty text would give one empty line, so an empty log becomes an empty list.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QListWidgetItem *itemNamed(QListWidget *pane, const QString &text)
{
    const QList<QListWidgetItem *> found = pane->findItems(text, Qt::MatchExactly);
    // Exact match only; the first of equal names, or nullptr when there is none.
    return found.isEmpty() ? nullptr : found.first();
}

// The path a drag of the file item text carries out of the pane: the pane's own directory.
QString draggedPath(QListWidget *pane, const QString &text)
{
    // The item is made current before the pane is asked for its mime data, and the unique_ptr
    // deletes that data once the path is read. The local pane carries a file URL, the remote one
    // the path as UTF-8 under PaneItem::RemotePathMimeType.
    pane->setCurrentItem(itemNamed(pane, text));
    std::unique_ptr<QMimeData> data;
    if (auto *local = qobject_cast<LocalFileListWidget *>(pane)) {
        data.reset(local->mimeDataForCurrentItem());
        return data ? data->urls().value(0).toLocalFile() : QString();
    }
    data.reset(qobject_cast<RemoteFileListWidget *>(pane)->mimeDataForCurrentItem());
    return data ? QString::fromUtf8(data->data(PaneItem::RemotePathMimeType)) : QString();
}

QStringList components(const QString &absolutePath)
{
    // Empty parts are dropped: "/tmp/x" gives ["tmp", "x"] and "/" gives an empty list.
    return absolutePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// What the fixture folder lists. Hidden entries, the FIFO and the broken link are absent. Names
// beginning with ':' come first, and letters sort without regard to case, as a.txt, B, c show.
const QStringList FixtureItems {
    ":box:dir", ":notes.txt:file", "a.txt:file", "B:dir", "c:file", "deep:dir", "elsewhere:dir"};

} // namespace

// Builds one fixture folder for all tests, and for each test opens a fresh window, a dialog
// watcher and, where needed, a share server.
class TestBrowsing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void connectFillsRemotePane();
    void connectWithWrongPassword();
    void connectReplies_data();
    void connectReplies();
    void connectToRootReplyListsThatRoot();
    void laterConnectEndsEarlierOne();
    void connectThatNeverOpens_data();
    void connectThatNeverOpens();

    void localPaneListsDirectory();
    void localNavigation();
    void localUpToRootAndDown();
    void localFolderThatVanished();

    void remoteNavigation();
    void remoteUpToRoot();
    void remoteFileDoubleClickListsNothing();
    void remoteListingFailures_data();
    void remoteListingFailures();
    void listingGoesToHostAndPortOfConnect_data();
    void listingGoesToHostAndPortOfConnect();
    void listingThatNeverOpens_data();
    void listingThatNeverOpens();

    void socketsAreReleased();
    void closingWindowWhileExchangesRun();

private:
    template<typename T>
    T *widget(const char *name) const
    {
        // Found by object name; nullptr when the window has no such child of type T.
        return m_window->findChild<T *>(QLatin1String(name));
    }
    QListWidget *localPane() const { return widget<QListWidget>("localFileListWidget"); }
    QListWidget *remotePane() const { return widget<QListWidget>("remoteFileListWidget"); }
    QStringList log() const { return logLines(widget<QTextEdit>("logTextEdit")); }
    QString fixture(const QString &name = QString()) const;

    void startServer(const QString &password = SharePassword);
    void pressConnect(const QString &password = SharePassword);
    void connectToServer();
    void doubleClick(QListWidget *pane, const QString &text);
    void doubleClickForListing(const QString &text);
    void browseRemoteTo(const QString &directory);

    // The fixture folder lives as long as the test object; the server, dialog watcher and window
    // are replaced for each test.
    QTemporaryDir m_dir;
    std::unique_ptr<FileSharingServer> m_server;
    std::unique_ptr<ModalDialogs> m_dialogs;
    std::unique_ptr<MainWindow> m_window;
};

QString TestBrowsing::fixture(const QString &name) const
{
    // Joined by hand: the fixture holds names beginning with ":".
    return name.isEmpty() ? m_dir.path() : m_dir.path() + QLatin1Char('/') + name;
}

// Starts recording first, then builds the fixture: plain and ':' named folders and files, a hidden
// file and folder, a link to a folder, a link to nothing and a FIFO.
void TestBrowsing::initTestCase()
{
    TestMessages::start();
    QVERIFY(m_dir.isValid());
    const QString root = fixture();
    for (const char *folder : {"B", ":box", "deep/target", ".hiddendir"})
        QVERIFY(QDir().mkpath(fixture(folder)));
    for (const char *file :
        {"a.txt", "c", ":notes.txt", ".hidden", "B/inner.txt", ":box/x.txt", "deep/target/t.txt"})
        TestFiles::writeFile(fixture(file), "bytes");
    QVERIFY(QFile::link(fixture("deep/target"), fixture("elsewhere")));
    QVERIFY(QFile::link(fixture("nowhere"), fixture("broken")));
    QCOMPARE(::mkfifo(QFile::encodeName(fixture("fifo")).constData(), 0600), 0);
    // Panes leave out names beginning with '.', so navigation could never pass such a folder on
    // the way to the fixture.
    for (const QString &part : components(root)) {
        if (part.startsWith(QLatin1Char('.')))
            QSKIP("The fixture folder lies below a hidden folder, which no pane lists.");
    }

    // The local pane starts in the home folder.
    qputenv("HOME", QFile::encodeName(root));
}

void TestBrowsing::cleanupTestCase()
{
    TestMessages::stop();
}

void TestBrowsing::init()
{
    // Clears messages so each test's counts and searches start from nothing.
    TestMessages::lines().clear();
    // Made before the window, so its timer already polls when the window opens a box.
    m_dialogs = std::make_unique<ModalDialogs>();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestBrowsing::cleanup()
{
    // Left behind only when a test stopped before its own rmdir; removing a folder that is absent
    // just fails quietly.
    QDir().rmdir(fixture("deep/gone"));
    // The log lives in the window, so it is read before the window is destroyed.
    const QStringList lines = m_window ? log() : QStringList();
    m_window.reset();
    m_server.reset();
    m_dialogs.reset();
    for (const QString &password : {SharePassword, OtherPassword}) {
        for (const QString &line : lines)
            QVERIFY2(!line.contains(password), qPrintable(line));
        for (const QString &line : std::as_const(TestMessages::lines()))
            QVERIFY2(!line.contains(password), qPrintable(line));
    }
}

void TestBrowsing::startServer(const QString &password)
{
    m_server = std::make_unique<FileSharingServer>();
    // A server that cannot listen fails the test here rather than later at Connect.
    QVERIFY(m_server->isListening());
    m_server->setPassword(password);
}

void TestBrowsing::pressConnect(const QString &password)
{
    // Only the password is typed; host and port stay as the window or an earlier step left them.
    widget<QLineEdit>("clientPasswordLineEdit")->setText(password);
    QTest::mouseClick(widget<QPushButton>("connectToServerButton"), Qt::LeftButton);
}

void TestBrowsing::connectToServer()
{
    startServer();
    pressConnect();
    // This is the last log line of a successful Connect, as connectFillsRemotePane checks.
    QTRY_VERIFY(log().contains("Remote file list loaded."));
}

void TestBrowsing::doubleClick(QListWidget *pane, const QString &text)
{
    QListWidgetItem *item = itemNamed(pane, text);
    QVERIFY2(item, qPrintable(text));
    // Scrolled into view first, since an item outside the viewport cannot be clicked.
    pane->scrollToItem(item);
    // A row wider than the pane is clicked on its visible part.
    const QPoint centre = (pane->visualItemRect(item) & pane->viewport()->rect()).center();
    // Guards against a row with no visible part, whose intersection gives no usable point.
    QVERIFY(pane->viewport()->rect().contains(centre));
    // Through the window system, which makes the press, release, press and release a double-click.
    QTest::mouseDClick(m_window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
        pane->viewport()->mapTo(m_window.get(), centre));
}

// Double-clicks a remote item and waits until its listing has filled the pane.
void TestBrowsing::doubleClickForListing(const QString &text)
{
    // The remote pane prints this debug line each time it is filled, so one more such line means
    // one more listing has arrived.
    const QString filled = QStringLiteral("remoteFileListWidget item count:");
    const int before = debugLinesStartingWith(filled);
    doubleClick(remotePane(), text);
    QTRY_COMPARE(debugLinesStartingWith(filled), before + 1);
}

void TestBrowsing::browseRemoteTo(const QString &directory)
{
    // Starts from the root listing and enters one level per component: "/tmp/x" double-clicks
    // "tmp", then "x".
    for (const QString &part : components(directory))
        doubleClickForListing(part);
}

void TestBrowsing::connectFillsRemotePane()
{
    startServer();
    // A leftover item that the Connect must replace.
    remotePane()->addItem("stale");
    pressConnect();
    // Waits for all three log lines before comparing them exactly.
    QTRY_COMPARE(log().size(), 3);

    QCOMPARE(log(), QStringList({"Connected to server", RemoteClosed, "Remote file list loaded."}));
    QCOMPARE(paneItems(remotePane()), serverListing("/"));
    QVERIFY(m_dialogs->seen().isEmpty());
    // The window's debug line masks the password and the root; the server's own debug line below
    // shows the request without the password.
    QCOMPARE(debugLinesFrom(0, "Connected to server"),
        QStringList {"Connected to server, sending LIST|<password>|<root>"});
    const QByteArray reply = ShareProtocol::listingReply("/");
    // The reported buffer size equals the length of the server's whole reply for "/".
    QCOMPARE(debugLinesFrom(0, "Server response buffer size:"),
        QStringList {QStringLiteral("Server response buffer size: %1").arg(reply.size())});
    QCOMPARE(debugLinesStartingWith("Raw server response:"), 1);
    QCOMPARE(debugLinesFrom(0, "Received request:"), QStringList {R"(Received request: "LIST|/")"});
}

void TestBrowsing::connectWithWrongPassword()
{
    startServer();
    remotePane()->addItem("stale");
    pressConnect(OtherPassword);
    QTRY_COMPARE(m_dialogs->seen().size(), 1);

    // The box shows the JSON parse error of ShareProtocol::InvalidPassword, the reply to a wrong
    // password, and the pane keeps its old item.
    const SeenDialog box = m_dialogs->seen().first();
    QCOMPARE(box.className, QStringLiteral("QMessageBox"));
    QVERIFY(box.hasParent);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(
        box.text, "Failed to parse JSON response: " + parseErrorOf(ShareProtocol::InvalidPassword));
    QCOMPARE(log(), QStringList({"Connected to server", RemoteClosed}));
    QCOMPARE(paneItems(remotePane()), QStringList {"stale:"});
}

void TestBrowsing::connectReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<QStringList>("items");

    // An empty boxText marks a reply that loads; the others must bring an "Error" box and leave
    // the pane as it was.
    const QString unexpected = QStringLiteral("Invalid or unexpected server response.");
    const QStringList unchanged {"stale:"};
    QTest::newRow("empty root is an unexpected reply")
        << QByteArray(R"({"root": ""})") << unexpected << unchanged;
    QTest::newRow("missing-directory reply is an unexpected reply")
        << ShareProtocol::missingDirectoryReply() << unexpected << unchanged;
    QTest::newRow("close without a reply cannot be parsed")
        << QByteArray() << "Failed to parse JSON response: " + parseErrorOf("") << unchanged;
    // Non-object elements are dropped; an object whose name is no string gives an empty name, and
    // an isDir that is no bool gives a file.
    QTest::newRow("elements that are not objects are skipped")
        << QByteArray(R"([1, {"name": "docs", "isDir": true}, "x", null,
            {"name": "a.txt", "isDir": false}, {"name": 5, "isDir": "yes"}])")
        << "" << QStringList {"docs:dir", "a.txt:file", ":file"};
    QTest::newRow("empty listing clears the pane") << QByteArray("[\n]\n") << "" << QStringList();
}

void TestBrowsing::connectReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, boxText);
    QFETCH(QStringList, items);

    // No real server runs here; the peer listens on the share port instead and sends the row's
    // reply.
    ScriptedPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, ShareProtocol::ServerPort));
    peer.queueReply(reply);
    remotePane()->addItem("stale");
    pressConnect();

    QStringList expectedLog {"Connected to server", RemoteClosed};
    if (boxText.isEmpty()) {
        expectedLog << "Remote file list loaded.";
        QTRY_COMPARE(log(), expectedLog);
        QVERIFY(m_dialogs->seen().isEmpty());
    } else {
        QTRY_COMPARE(m_dialogs->seen().size(), 1);
        QCOMPARE(m_dialogs->seen().first().title, QStringLiteral("Error"));
        QCOMPARE(m_dialogs->seen().first().text, boxText);
        QCOMPARE(log(), expectedLog);
    }
    // Exactly one request, with the password and the root.
    QCOMPARE(peer.requests(), QList<QByteArray> {"LIST|" + SharePassword.toUtf8() + "|/"});
    QCOMPARE(paneItems(remotePane()), items);
    // A remote item's drag path joins the listed directory and the name: "/" and "a.txt" give
    // "/a.txt".
    if (items.contains("a.txt:file"))
        QCOMPARE(draggedPath(remotePane(), "a.txt"), QStringLiteral("/a.txt"));
}

void TestBrowsing::connectToRootReplyListsThatRoot()
{
    ScriptedPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, ShareProtocol::ServerPort));
    // An object naming a root makes the window show a Connected box and then ask for a listing of
    // that root, which the second reply answers.
    peer.queueReply(R"({"root": "/srv"})");
    peer.queueReply(R"([{"name": "x.txt", "isDir": false}])");
    pressConnect();
    QTRY_COMPARE(m_dialogs->seen().size(), 1);

    const SeenDialog box = m_dialogs->seen().first();
    QCOMPARE(box.title, QStringLiteral("Connected"));
    QCOMPARE(box.text, QStringLiteral("Connected to server\nRoot: /srv"));
    // The pane offers ".." although "/srv" was named as the root.
    QTRY_COMPARE(paneItems(remotePane()), QStringList({"..:..", "x.txt:file"}));
    QCOMPARE(log(),
        QStringList({"Connected to server", RemoteClosed, "Connected to server. Root: /srv"}));
    const QByteArray password = SharePassword.toUtf8();
    QCOMPARE(peer.requests(),
        QList<QByteArray>({"LIST|" + password + "|/", "LIST|" + password + "|/srv"}));
    QCOMPARE(debugLinesFrom(0, "refreshRemoteDirectory CALLED with:"),
        QStringList {R"(refreshRemoteDirectory CALLED with: "/srv")"});
    QCOMPARE(draggedPath(remotePane(), "x.txt"), QStringLiteral("/srv/x.txt"));
}

// A reply from the server of an earlier Connect would fill the pane of the later one.
void TestBrowsing::laterConnectEndsEarlierOne()
{
    ScriptedPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, ShareProtocol::ServerPort));
    peer.queueReply(R"([{"name": "first.txt", "isDir": false}])");
    peer.queueReply(R"([{"name": "second.txt", "isDir": false}])");
    // Two Connects without a pause; only the second may send its request and fill the pane.
    pressConnect(SharePassword);
    pressConnect(OtherPassword);
    QTRY_COMPARE(log().count("Remote file list loaded."), 1);
    QTRY_COMPARE(peer.openConnections(), 0);

    QStringList requests;
    // A connection that sent nothing still has an empty slot in requests(), so empty ones are left
    // out.
    for (const QByteArray &request : peer.requests()) {
        if (!request.isEmpty())
            requests << QString::fromUtf8(request);
    }
    QCOMPARE(requests, QStringList {"LIST|" + OtherPassword + "|/"});
    QCOMPARE(log().count("Remote file list loaded."), 1);
    QCOMPARE(paneItems(remotePane()).size(), 1);
    // Waits until the window holds no socket, once both exchanges are over.
    QTRY_COMPARE(m_window->findChildren<QTcpSocket *>().size(), 0);
}

// The ".invalid" domain is reserved and never resolves; the port text "none" is expected to act as
// port 0.
void TestBrowsing::connectThatNeverOpens_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<quint16>("portNumber");

    QTest::newRow("no server listening") << "127.0.0.1"
                                         << "12345" << quint16(12345);
    QTest::newRow("port text that is no number means port 0") << "127.0.0.1"
                                                              << "none" << quint16(0);
    QTest::newRow("host not found") << "no-such-host.invalid"
                                    << "12345" << quint16(12345);
}

void TestBrowsing::connectThatNeverOpens()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(quint16, portNumber);

    // Worked out before the Connect, from a probe to the same target.
    const QString expected = "Connection error: " + connectionFailureText(host, portNumber);
    remotePane()->addItem("stale");
    widget<QComboBox>("ipLineEdit")->setCurrentText(host);
    widget<QLineEdit>("portLineEdit")->setText(port);
    pressConnect();
    QTRY_COMPARE_WITH_TIMEOUT(log(), QStringList {expected}, FailureTimeoutMs);

    // A short further wait shows that no second log line or box follows the error.
    QTest::qWait(50);
    QCOMPARE(log(), QStringList {expected});
    QVERIFY(m_dialogs->seen().isEmpty());
    QCOMPARE(paneItems(remotePane()), QStringList {"stale:"});
}

void TestBrowsing::localPaneListsDirectory()
{
    // Case-insensitive order with folders among the files; no hidden entries, FIFOs or broken
    // links; a link to a folder is a folder.
    QCOMPARE(paneItems(localPane()), QStringList {"..:.."} + FixtureItems);
    QCOMPARE(draggedPath(localPane(), "a.txt"), fixture("a.txt"));
}

void TestBrowsing::localNavigation()
{
    doubleClick(localPane(), "elsewhere");
    QCOMPARE(paneItems(localPane()), QStringList({"..:..", "t.txt:file"}));
    // The link's own name stays in the path, and ".." leads back to the folder holding it.
    QCOMPARE(draggedPath(localPane(), "t.txt"), fixture("elsewhere/t.txt"));
    doubleClick(localPane(), "..");
    QCOMPARE(paneItems(localPane()), QStringList {"..:.."} + FixtureItems);

    doubleClick(localPane(), ":box");
    QCOMPARE(paneItems(localPane()), QStringList({"..:..", "x.txt:file"}));
    QCOMPARE(draggedPath(localPane(), "x.txt"), fixture(":box/x.txt"));
    doubleClick(localPane(), "..");

    // A file is handed to the upload, which leaves the pane where it is.
    doubleClick(localPane(), ":notes.txt");
    QCOMPARE(paneItems(localPane()), QStringList {"..:.."} + FixtureItems);
    QCOMPARE(draggedPath(localPane(), "a.txt"), fixture("a.txt"));
}

void TestBrowsing::localUpToRootAndDown()
{
    const QStringList parts = components(fixture());
    // Going up once per component reaches "/"; there no ".." is offered, and the listing matches
    // the server's listing of "/".
    for (int i = 0; i < parts.size(); ++i)
        doubleClick(localPane(), "..");
    QVERIFY(!itemNamed(localPane(), ".."));
    QCOMPARE(paneItems(localPane()), serverListing("/"));

    for (int i = 0; i < parts.size(); ++i) {
        doubleClick(localPane(), parts.at(i));
        QCOMPARE(localPane()->item(0)->text(), QStringLiteral(".."));
        const QString entered = QLatin1Char('/') + parts.mid(0, i + 1).join(QLatin1Char('/'));
        // The machine's folders above the fixture change meanwhile (other tests come and go in
        // the temporary folder): there only the way down is checked.
        if (i + 1 < parts.size())
            QVERIFY2(itemNamed(localPane(), parts.at(i + 1)), qPrintable(entered));
        else
            QCOMPARE(paneItems(localPane()).mid(1), serverListing(entered));
    }
    // Entered from "/" with a single slash, and every level below with one more.
    QCOMPARE(draggedPath(localPane(), "a.txt"), fixture("a.txt"));
}

void TestBrowsing::localFolderThatVanished()
{
    // Listed while it exists, then removed before it is entered.
    QVERIFY(QDir().mkpath(fixture("deep/gone")));
    doubleClick(localPane(), "deep");
    QCOMPARE(paneItems(localPane()), QStringList({"..:..", "gone:dir", "target:dir"}));
    QVERIFY(QDir().rmdir(fixture("deep/gone")));

    doubleClick(localPane(), "gone");
    // Entering the vanished folder shows only "..", and ".." leads back to deep, now without it.
    QCOMPARE(paneItems(localPane()), QStringList {"..:.."});
    doubleClick(localPane(), "..");
    QCOMPARE(paneItems(localPane()), QStringList({"..:..", "target:dir"}));
}

void TestBrowsing::remoteNavigation()
{
    connectToServer();
    QVERIFY(!itemNamed(remotePane(), ".."));
    // Mark: only requests after the Connect are compared.
    const qsizetype start = TestMessages::lines().size();
    browseRemoteTo(fixture());

    QCOMPARE(paneItems(remotePane()), QStringList {"..:.."} + FixtureItems);
    QStringList requests;
    const QStringList parts = components(fixture());
    // One request per level: with the fixture at "/tmp/f" they are for "/tmp" and "/tmp/f".
    for (int i = 0; i < parts.size(); ++i)
        requests << R"(Sending LIST request: "LIST|/)" + parts.mid(0, i + 1).join('/') + '"';
    QCOMPARE(debugLinesFrom(start, "Sending LIST request:"), requests);
    QCOMPARE(draggedPath(remotePane(), "a.txt"), fixture("a.txt"));
    QCOMPARE(draggedPath(remotePane(), ":notes.txt"), fixture(":notes.txt"));

    doubleClickForListing("elsewhere");
    QCOMPARE(paneItems(remotePane()), QStringList({"..:..", "t.txt:file"}));
    QCOMPARE(draggedPath(remotePane(), "t.txt"), fixture("elsewhere/t.txt"));
    doubleClickForListing("..");
    QCOMPARE(paneItems(remotePane()), QStringList {"..:.."} + FixtureItems);
    // Going up from the link gives the fixture folder, not the link target's parent.
    QCOMPARE(debugLinesFrom(start, "Sending LIST request:").last(),
        R"(Sending LIST request: "LIST|)" + fixture() + '"');

    doubleClickForListing(":box");
    QCOMPARE(paneItems(remotePane()), QStringList({"..:..", "x.txt:file"}));
    QCOMPARE(draggedPath(remotePane(), "x.txt"), fixture(":box/x.txt"));

    // Each successful listing logs the server's close in the debug output only, before its items.
    const qsizetype lastRequest = TestMessages::lines().lastIndexOf(
        R"(Sending LIST request: "LIST|)" + fixture(":box") + '"');
    QStringList listingLines;
    for (const QString &line : TestMessages::lines().mid(lastRequest)) {
        if (line.startsWith("Directory socket error:") || line.startsWith("Adding UI item:"))
            listingLines << line;
    }
    QCOMPARE(listingLines,
        QStringList({R"(Directory socket error: "The remote host closed the connection")",
            R"(Adding UI item: "x.txt" [FILE])"}));
    QCOMPARE(log(), QStringList({"Connected to server", RemoteClosed, "Remote file list loaded."}));
    QVERIFY(m_dialogs->seen().isEmpty());
}

void TestBrowsing::remoteUpToRoot()
{
    connectToServer();
    browseRemoteTo(fixture("deep"));
    // One ".." per component of the deep folder's path reaches "/".
    const int levels = components(fixture("deep")).size();
    const qsizetype start = TestMessages::lines().size();
    for (int i = 0; i < levels; ++i)
        doubleClickForListing("..");

    QVERIFY(!itemNamed(remotePane(), ".."));
    QCOMPARE(paneItems(remotePane()), serverListing("/"));
    QCOMPARE(debugLinesFrom(start, "Sending LIST request:").last(),
        QStringLiteral(R"(Sending LIST request: "LIST|/")"));
}

void TestBrowsing::remoteFileDoubleClickListsNothing()
{
    connectToServer();
    browseRemoteTo(fixture());
    const QStringList before = paneItems(remotePane());
    const int requests = debugLinesStartingWith("Sending LIST request:");

    doubleClick(remotePane(), "a.txt");
    // Gives a request that should not come the time to show up.
    QTest::qWait(100);
    QCOMPARE(debugLinesStartingWith("Sending LIST request:"), requests);
    QCOMPARE(paneItems(remotePane()), before);
    // The pane still works on the same directory after the file double-click.
    QCOMPARE(draggedPath(remotePane(), "c"), fixture("c"));
}

void TestBrowsing::remoteListingFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("boxText");

    // The missing-directory reply only adds a log line; an unparsable error reply adds a log line
    // and a "JSON Error" box with the parse error.
    const QString parseError = parseErrorOf(ShareProtocol::InvalidPassword);
    QTest::newRow("folder removed meanwhile: missing-directory reply")
        << "removed"
        << "Invalid JSON from server."
        << "";
    QTest::newRow("share password changed meanwhile: error reply")
        << "password"
        << "JSON Error" + parseError << parseError;
}

void TestBrowsing::remoteListingFailures()
{
    QFETCH(QString, failure);
    QFETCH(QString, logLine);
    QFETCH(QString, boxText);

    // Made before browsing so "deep" lists it, and removed after, so the listing request finds it
    // gone.
    QVERIFY(QDir().mkpath(fixture("deep/gone")));
    connectToServer();
    browseRemoteTo(fixture("deep"));
    const QStringList before = paneItems(remotePane());
    QCOMPARE(before, QStringList({"..:..", "gone:dir", "target:dir"}));
    QVERIFY(QDir().rmdir(fixture("deep/gone")));
    // In the password row the server also stops accepting the window's password.
    if (failure == QLatin1String("password"))
        m_server->setPassword(OtherPassword);

    doubleClick(remotePane(), "gone");
    // Three lines from the Connect plus one for the failed listing.
    QTRY_COMPARE(log().size(), 4);
    QCOMPARE(log().last(), logLine);
    QCOMPARE(paneItems(remotePane()), before);
    if (boxText.isEmpty()) {
        QVERIFY(m_dialogs->seen().isEmpty());
    } else {
        QCOMPARE(m_dialogs->seen().size(), 1);
        QCOMPARE(m_dialogs->seen().first().title, QStringLiteral("JSON Error"));
        QCOMPARE(m_dialogs->seen().first().text, boxText);
    }

    // The current remote directory stayed: ".." still goes up from it.
    m_server->setPassword(SharePassword);
    doubleClickForListing("..");
    QCOMPARE(paneItems(remotePane()), QStringList {"..:.."} + FixtureItems);
}

void TestBrowsing::listingGoesToHostAndPortOfConnect_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("port changed after connect") << "127.0.0.1";
    QTest::newRow("host and port changed after connect") << "127.0.0.2";
}

// A host typed after a Connect gets no request, and no password, until the next Connect.
void TestBrowsing::listingGoesToHostAndPortOfConnect()
{
    QFETCH(QString, host);

    connectToServer();
    // The top-level folder holding the fixture, listed by the real server.
    const QString folder = components(fixture()).first();
    ScriptedPeer peer;
    QVERIFY(peer.listen(QHostAddress(host), 0));
    peer.queueReply(
        R"([{"name": "from-peer.txt", "isDir": false}, {"name": "sub", "isDir": true}])");
    peer.queueReply(R"([{"name": "inside-peer.txt", "isDir": false}])");
    widget<QComboBox>("ipLineEdit")->setCurrentText(host);
    widget<QLineEdit>("portLineEdit")->setText(QString::number(peer.serverPort()));
    widget<QLineEdit>("clientPasswordLineEdit")->setText(OtherPassword);

    doubleClickForListing(folder);
    // The real server's listing, which others may change meanwhile: it holds the fixture.
    QVERIFY(itemNamed(remotePane(), components(fixture()).at(1)));
    QVERIFY(!itemNamed(remotePane(), "from-peer.txt"));
    // The peer saw nothing, so neither the typed password nor any request reached it.
    QVERIFY(peer.requests().isEmpty());

    // The next Connect takes the host, the port and the password shown, for every later request.
    QTest::mouseClick(widget<QPushButton>("connectToServerButton"), Qt::LeftButton);
    // This reply is a listing at the root, so no ".." appears.
    QTRY_COMPARE(paneItems(remotePane()), QStringList({"from-peer.txt:file", "sub:dir"}));
    doubleClickForListing("sub");
    QCOMPARE(paneItems(remotePane()), QStringList({"..:..", "inside-peer.txt:file"}));
    const QByteArray password = OtherPassword.toUtf8();
    QCOMPARE(peer.requests(),
        QList<QByteArray>({"LIST|" + password + "|/", "LIST|" + password + "|/sub"}));
}

void TestBrowsing::listingThatNeverOpens_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("host");
    QTest::addColumn<quint16>("port");

    // Three ways a listing can fail to open: the server gone from the connected port, a Connect to
    // port 0, or a Connect to a name that never resolves.
    QTest::newRow("server stopped") << "stop"
                                    << "127.0.0.1" << quint16(12345);
    QTest::newRow("port text that is no number means port 0") << "port"
                                                              << "127.0.0.1" << quint16(0);
    QTest::newRow("host not found") << "host"
                                    << "no-such-host.invalid" << quint16(12345);
}

void TestBrowsing::listingThatNeverOpens()
{
    QFETCH(QString, change);
    QFETCH(QString, host);
    QFETCH(quint16, port);

    connectToServer();
    const QStringList before = paneItems(remotePane());
    const QString folder = components(fixture()).first();
    // The expected text is taken after the server stops, so the probe meets a closed port too.
    if (change == QLatin1String("stop"))
        m_server.reset();
    const QString socketText = connectionFailureText(host, port);
    if (change != QLatin1String("stop")) {
        // Listings go where the last Connect went, also where that Connect failed.
        if (change == QLatin1String("port"))
            widget<QLineEdit>("portLineEdit")->setText("none");
        else
            widget<QComboBox>("ipLineEdit")->setCurrentText(host);
        // Four log lines: three from the first Connect and the error of this one.
        pressConnect();
        QTRY_COMPARE_WITH_TIMEOUT(log().size(), 4, FailureTimeoutMs);
        QCOMPARE(log().last(), "Connection error: " + socketText);
    }
    const qsizetype lines = log().size();

    const qsizetype start = TestMessages::lines().size();
    // A folder from the first listing, requested at a target that no longer answers.
    doubleClick(remotePane(), folder);
    QTRY_COMPARE_WITH_TIMEOUT(log().size(), lines + 1, FailureTimeoutMs);
    QCOMPARE(log().last(), "Directory listing failed: " + socketText);
    QCOMPARE(debugLinesFrom(start, "Directory socket error:"),
        QStringList {R"(Directory socket error: ")" + socketText + '"'});
    QVERIFY(m_dialogs->seen().isEmpty());
    QCOMPARE(paneItems(remotePane()), before);
}

void TestBrowsing::socketsAreReleased()
{
    // Walks every way a socket can end: listings, a Connect with a wrong password and its box, and
    // a listing and a Connect to a stopped server.
    connectToServer();
    browseRemoteTo(fixture("deep"));
    doubleClickForListing("..");
    pressConnect(OtherPassword);
    QTRY_COMPARE(m_dialogs->seen().size(), 1);
    m_server.reset();
    doubleClick(remotePane(), "deep");
    QTRY_VERIFY(log().last().startsWith("Directory listing failed: "));
    pressConnect();
    QTRY_VERIFY(log().last().startsWith("Connection error: "));

    // Waits until none of the sockets made on those paths remains a child of the window.
    QTRY_COMPARE(m_window->findChildren<QTcpSocket *>().size(), 0);
}

void TestBrowsing::closingWindowWhileExchangesRun()
{
    // Accepts connections on the share port but never answers, so exchanges stay open.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, ShareProtocol::ServerPort));
    pressConnect();
    // Starts an upload through the window's uploadFile slot, called by name through the
    // meta-object system.
    QVERIFY(QMetaObject::invokeMethod(
        m_window.get(), "uploadFile", Q_ARG(QString, fixture("a.txt")), Q_ARG(QString, fixture())));
    QList<QTcpSocket *> peers;
    // Collects accepted connections until there are two, each with request bytes received.
    QTRY_VERIFY(([&] {
        while (silent.hasPendingConnections())
            peers << silent.nextPendingConnection();
        return peers.size() == 2 && std::all_of(peers.cbegin(), peers.cend(), [](QTcpSocket *peer) {
            return peer->bytesAvailable() > 0;
        });
    }()));

    // Both exchanges still wait for their replies: neither may report to a window that is going.
    m_window.reset();
    QVERIFY(m_dialogs->seen().isEmpty());
    // Each exchange's socket must close with the window.
    for (QTcpSocket *peer : std::as_const(peers))
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

QTEST_MAIN(TestBrowsing)
#include "tst_browsing.moc"
