// Downloads and archives against a share server that lies, floods or breaks: what the user reads,
// what lands on disk anywhere under HOME, and how much memory the window takes meanwhile.

#include "FileSharingClient.h"
#include "localfilelistwidget.h"
#include "mainwindow.h"
#include "modaldialogs.h"
#include "remotefilelistwidget.h"
#include "residentmemory.h"
#include "scriptedpeer.h"
#include "serverexchange.h"
#include "testfiles.h"

#include <QApplication>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <memory>

using namespace TestFiles;
using Script = ScriptedPeer::Script;
using Ending = ScriptedPeer::Ending;
using Files = QMap<QString, QByteArray>; // path below HOME, content

// Each test row runs against a fresh HOME in a temporary folder and a ScriptedPeer listening on
// localhost. The user enters the folder "local" and connects, with the listing queued as the
// peer's first reply. The row then queues the server's further replies and starts a download by
// double-click, by a drop onto the local pane, or through the first action of the remote pane's
// context menu. It waits until the expected log lines and boxes have appeared and the window has
// let go of every socket, client and save file. It then compares the log lines gained, the
// plain-text boxes, every file under HOME and the count of requests, and for flooding rows the
// growth in resident memory; cleanup checks that the password appears in no box and not in the
// log.
Q_DECLARE_METATYPE(ScriptedPeer::Script)

namespace {

// Typed into the window at each connect; cleanup fails the test if this text shows up in any box
// or in the log pane.
const QString Password = QStringLiteral("tide-hostile-4Rw");
// Limit in milliseconds for waits on whole exchanges, well above the 8 s idle limit, so the
// window's own timeout fires and is logged before the test gives up.
constexpr int ExchangeTimeoutMs = 30000;
// The window's limit on a server that makes no progress, shortened.
constexpr std::chrono::seconds ExchangeIdleLimit {8};
// What a bounded exchange may add to the window's resident memory while a server floods it.
constexpr qint64 FloodMemoryBound = 48 * 1024 * 1024;
// Far beyond any disk's free space, so the free-space check must refuse it, yet it still fits in a
// signed 64-bit size.
const QString LargeSize = QStringLiteral("4611686018427387904"); // 2^62
// Short enough to wait for, where the window's is a minute.
constexpr int IdleLimitMs = 300;

// The download client's idle limit while it lives.
class IdleLimit
{
public:
    // Sets a class-wide limit through a static call, so it holds for every FileSharingClient that
    // runs an exchange while this object lives.
    explicit IdleLimit(int milliseconds) { FileSharingClient::setIdleLimitForTests(milliseconds); }
    // Restores 60000 ms, the window's minute, so later rows do not inherit the shortened limit;
    // the destructor also runs when a failed check returns early from the scope.
    ~IdleLimit() { FileSharingClient::setIdleLimitForTests(60000); }
};

// Installed for the whole run: debug and info messages and any message mentioning "plugin" are
// dropped, and every other message is printed to stderr.
void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && !message.contains(QLatin1String("plugin")))
        fprintf(stderr, "%s\n", qPrintable(message));
}

// ResidentMemory::statusKiB gives the "VmRSS:" figure in KiB; multiplying by 1024 turns it into
// bytes, the unit of FloodMemoryBound.
qint64 residentBytes()
{
    return ResidentMemory::statusKiB("VmRSS:") * 1024;
}

// The highest resident memory seen while it lives.
class MemoryWatch : public QObject
{
public:
    // Start and peak both begin at the current reading. The 5 ms timer fires only while the event
    // loop runs, as inside QTRY_ waits, so a spike between two polls can go unseen.
    MemoryWatch()
        : m_start(residentBytes())
        , m_peak(m_start)
    {
        connect(
            &m_timer, &QTimer::timeout, this, [this] { m_peak = qMax(m_peak, residentBytes()); });
        m_timer.start(5);
    }
    // Takes one more reading so a rise after the last poll still counts. Example: start 100 MiB,
    // peak 130 MiB, current 120 MiB gives 30 MiB, under the 48 MiB bound.
    qint64 growth() const { return qMax(m_peak, residentBytes()) - m_start; }

private:
    // Polls only while this object lives, because it is a member and stops with it.
    QTimer m_timer;
    // Reading taken at construction; growth is measured from here.
    qint64 m_start;
    // Highest reading seen so far, never below m_start.
    qint64 m_peak;
};

// Files come first, each with the string size "5", then folders with "4096". For example,
// listing({"a.txt"}, {"docs"}) yields two entries, and a file named "" or ".." is passed through
// unchanged.
QByteArray listing(const QStringList &files, const QStringList &folders = {})
{
    QJsonArray entries;
    for (const QString &name : files)
        entries.append(QJsonObject {{"name", name}, {"isDir", false}, {"size", "5"}});
    for (const QString &name : folders)
        entries.append(QJsonObject {{"name", name}, {"isDir", true}, {"size", "4096"}});
    return QJsonDocument(entries).toJson();
}

// Only the first field is set; every other field keeps ScriptedPeer::Script's default.
Script reply(const QByteArray &bytes)
{
    return Script {bytes};
}

// bytes, then pattern without end, on a connection that the server never closes.
Script flood(const QByteArray &bytes, const QByteArray &pattern)
{
    // With Ending::StayOpen the server keeps the connection and goes on sending the pattern, so
    // only the window can end the exchange.
    return Script {bytes, -1, pattern, -1, Ending::StayOpen};
}

// Every file below directory, hidden ones and those in subfolders too.
Files filesBelow(const QString &directory)
{
    // A QMap keeps its keys sorted, so comparing with a Files literal does not depend on the order
    // of the directory walk.
    Files files;
    // Hidden and System are included so that dot files such as ".bash_login", and files in any
    // subfolder, count too; without them such a file written under HOME would pass unseen.
    QDirIterator it(
        directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The key drops the directory and its slash. For example, "<home>/local/a.txt" becomes
        // "local/a.txt", which assumes directory has no trailing slash.
        files.insert(path.mid(directory.size() + 1), readFile(path));
    }
    return files;
}

// A line as the user must read it; "<n>" stands for any number.
bool matches(const QString &line, const QString &expected)
{
    // The literal parts are escaped one by one and joined with \d+, and the pattern is anchored,
    // so the whole line must match. In "(needs 4611686018427387904 bytes, <n> available)" the
    // parentheses stay literal and <n> matches any run of digits.
    QStringList parts = expected.split(QLatin1String("<n>"));
    for (QString &part : parts)
        part = QRegularExpression::escape(part);
    const QString pattern = parts.join(QLatin1String("\\d+"));
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(line).hasMatch();
}

// Enter, move and drop are sent to the viewport at the same point, in the order a real drag
// delivers them, so whatever the pane does on enter or move has happened before the drop.
void dropOn(QListWidget *pane, const QMimeData *data)
{
    const QPoint position(10, 10);
    QDragEnterEvent enter(position, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pane->viewport(), &enter);
    QDragMoveEvent move(position, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pane->viewport(), &move);
    QDropEvent drop(position, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pane->viewport(), &drop);
}

// The NUL is added as a QChar, so it stays inside the string. The texts expected from the window
// show it as "\0".
QString withNul(const char *before, const char *after)
{
    return QLatin1String(before) + QChar(u'\0') + QLatin1String(after);
}

} // namespace

// QTest runs init before each row and cleanup after it. The unique_ptr members below hold one
// row's fixture and are released in cleanup in a fixed order.
class TestHostileDownloads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloads_data();
    void downloads();
    void downloadsFromSilentServers_data();
    void downloadsFromSilentServers();
    void renameRefusesNoFileNames_data();
    void renameRefusesNoFileNames();
    void archiveConflictAsksAboutTheDerivedName();
    void windowClosedDuringFlood();

private:
    // Looks a child up by object name and type, and returns null when no such child exists.
    template<typename T>
    T *widget(const char *name) const
    {
        return m_window->findChild<T *>(QLatin1String(name));
    }
    QStringList logLines() const;
    QListWidgetItem *item(const char *pane, const QString &name) const;
    void doubleClick(const char *pane, const QString &name);
    void connectAndEnterLocalFolder(const QByteArray &listingReply);
    void triggerCompressAndDownload(const QString &name);
    void waitUntilReleased();

    // Owns the temporary folder that holds HOME; the folder is removed when this is reset.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_home;
    std::unique_ptr<ScriptedPeer> m_peer;
    std::unique_ptr<ModalDialogs> m_dialogs;
    // Reset first in cleanup, or already by windowClosedDuringFlood.
    std::unique_ptr<MainWindow> m_window;
};

// Runs once before all rows. Both limits passed to setLimitsForTests are 8 s, which the box "did
// not respond for 8 s" relies on.
void TestHostileDownloads::initTestCase()
{
    Q_INIT_RESOURCE(resources);
    qInstallMessageHandler(quiet);
    ServerExchange::setLimitsForTests({ExchangeIdleLimit, ExchangeIdleLimit});
}

// Each row gets a new temporary folder whose "home" holds an empty "local", a new peer, a dialog
// catcher and a new window.
void TestHostileDownloads::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_home = m_dir->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(m_home + QStringLiteral("/local")));
    // Set before MainWindow is built, so the window's local pane lists this HOME, where
    // connectAndEnterLocalFolder finds "local".
    qputenv("HOME", QFile::encodeName(m_home));

    m_peer = std::make_unique<ScriptedPeer>();
    // No port is given, so the peer's port is read back below and typed into the window.
    QVERIFY(m_peer->listen(QHostAddress::LocalHost));
    // Created before the window so that boxes the window opens are caught from its first one.
    m_dialogs = std::make_unique<ModalDialogs>();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    widget<QLineEdit>("portLineEdit")->setText(QString::number(m_peer->serverPort()));
}

void TestHostileDownloads::cleanup()
{
    // The log is read before the window goes, because the pane goes with it; it is empty when the
    // test has already reset the window.
    const QString log = m_window ? widget<QTextEdit>("logTextEdit")->toPlainText() : QString();
    m_window.reset();
    // Objects that were scheduled with deleteLater are destroyed now, before the peer and the
    // temporary folder go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const SeenDialog &box : m_dialogs->seen())
        QVERIFY(!box.text.contains(Password));
    QVERIFY(!log.contains(Password));
    // The temporary folder goes last, after everything that could still write into it.
    m_dialogs.reset();
    m_peer.reset();
    m_dir.reset();
}

QStringList TestHostileDownloads::logLines() const
{
    const QString text = widget<QTextEdit>("logTextEdit")->toPlainText();
    // Empty text gives no lines rather than one empty line, so line counts start at 0.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QListWidgetItem *TestHostileDownloads::item(const char *pane, const QString &name) const
{
    // Only an exact match counts; when names repeat, the first item is used.
    const auto found = widget<QListWidget>(pane)->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

void TestHostileDownloads::doubleClick(const char *pane, const QString &name)
{
    QListWidgetItem *target = item(pane, name);
    QVERIFY(target);
    auto *list = widget<QListWidget>(pane);
    // The item's centre is used for both clicks, and the single click first makes it current.
    const QPoint centre = list->visualItemRect(target).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

// The user enters the folder "local" of their home, then connects to the peer, whose first
// script is the listing.
void TestHostileDownloads::connectAndEnterLocalFolder(const QByteArray &listingReply)
{
    // The pane starts at HOME; the ".." item appearing shows that "local" has been entered.
    doubleClick("localFileListWidget", QStringLiteral("local"));
    QTRY_VERIFY(item("localFileListWidget", QStringLiteral("..")));
    // Queued before connecting, so it is the peer's first reply.
    m_peer->queueReply(listingReply);
    widget<QLineEdit>("clientPasswordLineEdit")->setText(Password);
    widget<QPushButton>("connectToServerButton")->click();
    QTRY_VERIFY(logLines().contains(QStringLiteral("Remote file list loaded.")));
    // Waits until the listing's connection has closed, so the request counts and the memory watch
    // of a row start afterwards; requests().size() still includes the listing.
    QTRY_COMPARE(m_peer->openConnections(), 0);
}

void TestHostileDownloads::triggerCompressAndDownload(const QString &name)
{
    auto *pane = widget<QListWidget>("remoteFileListWidget");
    QListWidgetItem *target = item("remoteFileListWidget", name);
    QVERIFY(target);
    // The menu is expected to act on the current item, so the folder is selected first.
    pane->setCurrentItem(target);
    // Armed before the signal is emitted, so it can fire while a popup opened by the signal's
    // handler is active. If no popup is active after 50 ms, nothing is chosen.
    QTimer::singleShot(50, this, [] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            menu->setActiveAction(menu->actions().first());
            QTest::keyClick(menu, Qt::Key_Return);
        }
    });
    // The signal is emitted directly instead of a right-click, at the item's centre in viewport
    // coordinates.
    emit pane->customContextMenuRequested(pane->visualItemRect(target).center());
}

// Every exchange of the window has ended and released its socket, client and file.
void TestHostileDownloads::waitUntilReleased()
{
    // The peer's side is waited on with the long limit; the checks of the window's children then
    // use QTRY's default timeout.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->openConnections(), 0, ExchangeTimeoutMs);
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    QTRY_VERIFY(m_window->findChildren<FileSharingClient *>().isEmpty());
    QTRY_VERIFY(m_window->findChildren<QSaveFile *>().isEmpty());
}

// Shared by downloads_data and downloadsFromSilentServers_data, because both slots read their rows
// through downloads().
static void addDownloadColumns()
{
    QTest::addColumn<QString>("name"); // the listed file, beside the folder "docs"
    QTest::addColumn<QString>("how"); // "double-click", "drop", or "archive" of "docs"
    QTest::addColumn<QList<Script>>("scripts"); // what the server sends after the listing
    QTest::addColumn<QStringList>("lines"); // what the log pane gains
    QTest::addColumn<QStringList>("boxes"); // "title|text" of each box
    QTest::addColumn<Files>("files"); // everything under HOME afterwards
    QTest::addColumn<int>("requests"); // that reached the server, the listing's included
    QTest::addColumn<bool>("floods");
}

void TestHostileDownloads::downloads_data()
{
    addDownloadColumns();
    // 16 bytes repeated 196608 times is 3145728 bytes.
    const QByteArray body = QByteArrayLiteral("0123456789abcdef").repeated(196608); // 3 MiB
    // Five bytes divided by 1048576 shows as 0.00 MB.
    const QString saved = QStringLiteral("a.txt saved successfully (0.00 MB)");
    const QString archiveSaved = QStringLiteral("docs_compressed.zip saved successfully (0.00 MB)");

    QTest::newRow("file by double-click is saved")
        << "a.txt"
        << "double-click" << QList<Script> {reply("FILESIZE:5\nhello")} << QStringList {saved}
        << QStringList {"Download Complete|" + saved} << Files {{"local/a.txt", "hello"}} << 2
        << false;
    QTest::newRow("file dragged to the local pane is saved")
        << "a.txt"
        << "drop" << QList<Script> {reply("FILESIZE:5\nhello")} << QStringList {saved}
        << QStringList {"Download Complete|" + saved} << Files {{"local/a.txt", "hello"}} << 2
        << false;
    // The header announces 3145728 bytes, which is 3.00 MB, and the file saved must equal body
    // byte for byte, well past the 65536-byte bound on a reply line.
    QTest::newRow("multi-megabyte body is not cut by the line's bound")
        << "big.bin"
        << "double-click"
        << QList<Script> {Script {"FILESIZE:3145728\n", body.size(), "0123456789abcdef"}}
        << QStringList {"big.bin saved successfully (3.00 MB)"}
        << QStringList {"Download Complete|big.bin saved successfully (3.00 MB)"}
        << Files {{"local/big.bin", body}} << 2 << false;
    // The folder "docs" gives the name "docs_compressed.zip". Three requests are made: the
    // listing, the compression and the download of the archive.
    QTest::newRow("archive is saved under the name of the item chosen")
        << "a.txt"
        << "archive" << QList<Script> {reply("/tmp/docs_compressed.zip"), reply("FILESIZE:4\nPK!!")}
        << QStringList {archiveSaved} << QStringList {"Download Complete|" + archiveSaved}
        << Files {{"local/docs_compressed.zip", "PK!!"}} << 3 << false;

    // Only two requests reach the server, so a reply naming another path leads to no download, and
    // nothing is written.
    QTest::newRow("archive reply naming a file of the server's choice fetches nothing")
        << "a.txt"
        << "archive" << QList<Script> {reply("/srv/share/.bash_login")} << QStringList()
        << QStringList {"Compression Failed|The server named another archive: "
                        "/srv/share/.bash_login (expected docs_compressed.zip)"}
        << Files() << 2 << false;

    // The markup and the line's ending newline are shown as plain characters on one log line.
    QTest::newRow("error reply with markup stays one line of its characters")
        << "a.txt"
        << "double-click"
        << QList<Script> {reply("ERROR: Invalid password.<br>[INFO] File uploaded: up.txt<br>All "
                                "saved logins cleared.\n")}
        << QStringList {"[DOWNLOAD] Failed: a.txt: ERROR: Invalid password.<br>[INFO] File "
                        "uploaded: up.txt<br>All saved logins cleared."}
        << QStringList() << Files() << 2 << false;
    // Rich text would make this a link; a closing tag cannot be, as it holds a "/".
    const QString link = QStringLiteral("<a href=https:evil.example>here");
    QTest::newRow("name with a link is shown as its characters")
        << link << "double-click" << QList<Script> {reply("FILESIZE:5\nhello")}
        << QStringList {link + " saved successfully (0.00 MB)"}
        << QStringList {"Download Complete|" + link + " saved successfully (0.00 MB)"}
        << Files {{"local/" + link, "hello"}} << 2 << false;
    // The protocol has no escapes: such a request would name another file.
    QTest::newRow("name with a line break is refused on one line")
        << "a\nb.txt"
        << "double-click" << QList<Script>()
        << QStringList {"[DOWNLOAD] Failed: \"/a\\nb.txt\": a request cannot carry a control "
                        "character in a name"}
        << QStringList() << Files() << 1 << false;
    QTest::newRow("name with a bar is refused before any request")
        << "a|b"
        << "drop" << QList<Script>()
        << QStringList {"[DOWNLOAD] Failed: \"/a|b\": a request cannot carry \"|\" in a name"}
        << QStringList() << Files() << 1 << false;
    QTest::newRow("name ending in a space is refused before any request")
        << "x "
        << "double-click" << QList<Script>()
        << QStringList {"[DOWNLOAD] Failed: \"/x \": a request cannot carry white space at the end "
                        "of a name"}
        << QStringList() << Files() << 1 << false;

    // A floods row also checks that the server sent more than MaxReplyLineSize, so the memory
    // check covers a real flood.
    QTest::newRow("size line without end is cut at its bound")
        << "a.txt"
        << "double-click" << QList<Script> {flood("FILESIZE:", "9")}
        << QStringList {"[DOWNLOAD] Failed: a.txt: Reply line longer than 65536 bytes"}
        << QStringList() << Files() << 2 << true;
    QTest::newRow("error line without end is cut at its bound")
        << "a.txt"
        << "double-click" << QList<Script> {flood("ERROR: ", "e")}
        << QStringList {"[DOWNLOAD] Failed: a.txt: Reply line longer than 65536 bytes"}
        << QStringList() << Files() << 2 << true;
    // Sends nothing and keeps the connection open; the 8 s comes from the limits set in
    // initTestCase.
    QTest::newRow("archive reply that never comes ends at the idle limit")
        << "a.txt"
        << "archive" << QList<Script> {Script {{}, 0, {}, -1, Ending::StayOpen}} << QStringList()
        << QStringList {"Compression Failed|the server did not respond for 8 s"} << Files() << 2
        << false;
    QTest::newRow("archive reply without end is cut at its bound")
        << "a.txt"
        << "archive" << QList<Script> {flood("/tmp/", "a")} << QStringList()
        << QStringList {"Compression Failed|The server's reply is longer than 65536 bytes."}
        << Files() << 2 << true;

    // The conflict box would have named the local folder itself or its parent.
    QTest::newRow("listed file without a name is refused")
        << ""
        << "double-click" << QList<Script>() << QStringList {"[DOWNLOAD] Failed: : not a file name"}
        << QStringList() << Files() << 1 << false;
    QTest::newRow("listed file named dot is refused")
        << "."
        << "double-click" << QList<Script>()
        << QStringList {"[DOWNLOAD] Failed: .: not a file name"} << QStringList() << Files() << 1
        << false;
    QTest::newRow("listed file named dot-dot dragged to the local pane is refused")
        << ".."
        << "drop" << QList<Script>() << QStringList {"[DOWNLOAD] Failed: ..: not a file name"}
        << QStringList() << Files() << 1 << false;
    QTest::newRow("listed name holding a slash is not saved under its last part")
        << "Holiday photos/.bash_login"
        << "double-click" << QList<Script>()
        << QStringList {"[DOWNLOAD] Failed: Holiday photos/.bash_login: not a file name"}
        << QStringList() << Files() << 1 << false;
    QTest::newRow("listed name holding a slash dragged to the local pane is refused")
        << "Holiday photos/.bash_login"
        << "drop" << QList<Script>()
        << QStringList {"[DOWNLOAD] Failed: Holiday photos/.bash_login: not a file name"}
        << QStringList() << Files() << 1 << false;
    // The log shows the NUL as "\0".
    QTest::newRow("listed name holding a NUL is refused")
        << withNul("a", "b.txt") << "double-click" << QList<Script>()
        << QStringList {"[DOWNLOAD] Failed: a\\0b.txt: not a file name"} << QStringList() << Files()
        << 1 << false;

    // The body would follow without end, yet the download must end when the header is read; "<n>"
    // stands for whatever free space the disk reports.
    QTest::newRow("size beyond the free space ends the download at once")
        << "a.txt"
        << "double-click" << QList<Script> {flood("FILESIZE:" + LargeSize.toUtf8() + "\n", "x")}
        << QStringList {"[DOWNLOAD] Failed: a.txt: not enough free space (needs " + LargeSize
               + " bytes, <n> available)"}
        << QStringList() << Files() << 2 << true;
}

void TestHostileDownloads::downloads()
{
    // Also run from downloadsFromSilentServers, where QFETCH reads that slot's current row.
    QFETCH(QString, name);
    QFETCH(QString, how);
    QFETCH(QList<Script>, scripts);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, boxes);
    QFETCH(Files, files);
    QFETCH(int, requests);
    QFETCH(bool, floods);
    // The row's name is listed beside the folder "docs", so archive rows always have a folder to
    // compress.
    connectAndEnterLocalFolder(listing({name}, {QStringLiteral("docs")}));
    for (const Script &script : std::as_const(scripts))
        m_peer->queue(script);
    // Taken after connecting, so only this download's lines are compared.
    const int linesBefore = logLines().size();
    // Started after the listing, so only this download's memory is measured.
    MemoryWatch memory;

    if (how == QLatin1String("double-click")) {
        doubleClick("remoteFileListWidget", name);
    } else if (how == QLatin1String("drop")) {
        auto *remote = widget<RemoteFileListWidget>("remoteFileListWidget");
        remote->setCurrentItem(item("remoteFileListWidget", name));
        // The mime data is deleted when this branch ends, after the drop has been delivered.
        const std::unique_ptr<QMimeData> data(remote->mimeDataForCurrentItem());
        QVERIFY(data);
        dropOn(widget<QListWidget>("localFileListWidget"), data.get());
    } else {
        triggerCompressAndDownload(QStringLiteral("docs"));
    }
    // Waits for at least the expected counts; exact counts are checked after the release, so extra
    // late lines or boxes still fail the row.
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines().size() >= linesBefore + lines.size() && m_dialogs->seen().size() >= boxes.size(),
        ExchangeTimeoutMs);
    // Everything is compared only after release, so the files on disk are final and no QSaveFile
    // remains open.
    waitUntilReleased();

    const QStringList gained = logLines().mid(linesBefore);
    QCOMPARE(gained.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(matches(gained.at(i), lines.at(i)), qPrintable(gained.at(i)));
    QStringList seen;
    for (const SeenDialog &box : m_dialogs->seen()) {
        seen << box.title + QLatin1Char('|') + box.text;
        // Every box must use plain text, so names and replies holding markup show as their
        // characters.
        QCOMPARE(box.textFormat, Qt::PlainText);
    }
    QCOMPARE(seen, boxes);
    // The whole of HOME is compared, so a file written anywhere under it, hidden or nested, fails
    // the row.
    QCOMPARE(filesBelow(m_home), files);
    QCOMPARE(m_peer->requests().size(), requests);
    if (floods) {
        QVERIFY2(memory.growth() < FloodMemoryBound, qPrintable(QString::number(memory.growth())));
        QVERIFY(m_peer->bytesFlooded() > FileSharingClient::MaxReplyLineSize);
    }
}

// The "0.3 s" in these rows comes from IdleLimitMs, which the slot sets through IdleLimit.
void TestHostileDownloads::downloadsFromSilentServers_data()
{
    addDownloadColumns();
    const QString saved = QStringLiteral("a.txt saved successfully (0.00 MB)");
    QTest::newRow("file that comes at once is saved")
        << "a.txt"
        << "double-click" << QList<Script> {reply("FILESIZE:5\nhello")} << QStringList {saved}
        << QStringList {"Download Complete|" + saved} << Files {{"local/a.txt", "hello"}} << 2
        << false;
    QTest::newRow("size header and then silence fails and leaves no file")
        << "a.txt"
        << "double-click" << QList<Script> {Script {"FILESIZE:10\n", 0, "x", -1, Ending::StayOpen}}
        << QStringList {"[DOWNLOAD] Failed: a.txt: The server did not respond for 0.3 s"}
        << QStringList() << Files() << 2 << false;
    // Five of the ten announced bytes arrive before the silence; no file, whole or partial, may
    // remain.
    QTest::newRow("body that stops half-way fails and leaves no part of it")
        << "a.txt"
        << "drop" << QList<Script> {Script {"FILESIZE:10\nhello", 0, "x", -1, Ending::StayOpen}}
        << QStringList {"[DOWNLOAD] Failed: a.txt: The server did not respond for 0.3 s"}
        << QStringList() << Files() << 2 << false;
    // Here the failed download is named after the archive, since its local name comes from the
    // folder "docs".
    QTest::newRow("archive whose server falls silent after the size fails")
        << "a.txt"
        << "archive"
        << QList<Script> {reply("/tmp/docs_compressed.zip"),
               Script {"FILESIZE:4\nPK", 0, "x", -1, Ending::StayOpen}}
        << QStringList {"[DOWNLOAD] Failed: docs_compressed.zip: The server did not respond for 0.3 s"}
        << QStringList() << Files() << 3 << false;
}

// Servers that keep the connection open without sending, with an idle limit short enough to
// wait for.
void TestHostileDownloads::downloadsFromSilentServers()
{
    // Holds for the whole of downloads() and is restored when it returns, also on an early return
    // from a failed check.
    const IdleLimit limit(IdleLimitMs);
    downloads();
}

void TestHostileDownloads::renameRefusesNoFileNames_data()
{
    QTest::addColumn<QString>("direction"); // "download" of the listed a.txt, "upload" of ours
    QTest::addColumn<QString>("typed");

    QTest::newRow("download renamed to the parent folder") << "download"
                                                           << "..";
    QTest::newRow("download renamed into another folder") << "download"
                                                          << "../a.txt";
    QTest::newRow("download renamed to an absolute path") << "download"
                                                          << "/tmp/a.txt";
    QTest::newRow("download renamed to nothing") << "download"
                                                 << "";
    QTest::newRow("download renamed to a name holding a NUL") << "download" << withNul("a", ".txt");
    QTest::newRow("upload renamed to the parent folder") << "upload"
                                                         << "..";
}

// The name typed into the Rename dialog is no file name: a box says so and the transfer is
// cancelled as with Cancel.
void TestHostileDownloads::renameRefusesNoFileNames()
{
    // A local "a.txt" holding "old" makes either direction meet a conflict.
    QFETCH(QString, direction);
    QFETCH(QString, typed);
    const bool download = direction == QLatin1String("download");
    writeFile(m_home + QStringLiteral("/local/a.txt"), "old");
    connectAndEnterLocalFolder(listing({QStringLiteral("a.txt")}));
    // The answers are queued in order: No to the conflict box, which then asks for a new name,
    // then the typed name for the Rename dialog.
    m_dialogs->answerNext(ModalDialogs::press(QMessageBox::No));
    m_dialogs->answerNext(ModalDialogs::enterText(typed));
    const int linesBefore = logLines().size();

    if (download) {
        doubleClick("remoteFileListWidget", QStringLiteral("a.txt"));
    } else {
        // The server is asked whether the target exists.
        m_peer->queueReply(listing({QStringLiteral("a.txt")}));
        doubleClick("localFileListWidget", QStringLiteral("a.txt"));
    }
    // Three dialogs: the conflict box, the Rename input and the refusal box.
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->seen().size(), 3, ExchangeTimeoutMs);
    QTRY_COMPARE(logLines().size(), linesBefore + 1);
    waitUntilReleased();

    QCOMPARE(logLines().mid(linesBefore),
        QStringList {download ? "[DOWNLOAD] Cancelled by user" : "[UPLOAD] Cancelled by user"});
    QCOMPARE(m_dialogs->titles(), QStringList({"File Conflict", "Rename File", "Rename File"}));
    const SeenDialog refusal = m_dialogs->seen().at(2);
    QCOMPARE(refusal.className, QStringLiteral("QMessageBox"));
    QCOMPARE(refusal.textFormat, Qt::PlainText);
    // Copied before replace, since replace changes the string it is called on; NUL shows as "\0".
    QCOMPARE(refusal.text,
        QStringLiteral("Not a file name: \"") + QString(typed).replace(QChar(u'\0'), "\\0")
            + QStringLiteral("\". The transfer is cancelled."));
    // The local "a.txt" keeps "old", and nothing else is written under HOME.
    QCOMPARE(filesBelow(m_home), Files({{"local/a.txt", "old"}}));
    // A refused download sends no request beyond the listing, while an upload has also sent its
    // check.
    QCOMPARE(m_peer->requests().size(), download ? 1 : 2);
}

// An archive's local name is settled like any download's: a file of that name is asked about.
void TestHostileDownloads::archiveConflictAsksAboutTheDerivedName()
{
    const QString target = m_home + QStringLiteral("/local/docs_compressed.zip");
    writeFile(target, "old");
    connectAndEnterLocalFolder(listing({}, {QStringLiteral("docs")}));
    m_peer->queueReply("/tmp/docs_compressed.zip");
    m_peer->queueReply("FILESIZE:4\nPK!!");
    // Yes lets the download overwrite, which the "PK!!" content checked below confirms.
    m_dialogs->answerNext(ModalDialogs::press(QMessageBox::Yes));

    triggerCompressAndDownload(QStringLiteral("docs"));
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->titles(),
        QStringList({"File Conflict", "Download Complete"}), ExchangeTimeoutMs);
    waitUntilReleased();

    // The box names the full local path of the name derived from the folder.
    QCOMPARE(m_dialogs->seen().at(0).text, QStringLiteral("A file already exists:\n") + target);
    QCOMPARE(filesBelow(m_home), Files({{"local/docs_compressed.zip", "PK!!"}}));
}

// The window goes while a server floods a download's body: it stops reading, the server's
// connection ends, and no file, named or not, stays behind.
void TestHostileDownloads::windowClosedDuringFlood()
{
    connectAndEnterLocalFolder(listing({QStringLiteral("big.bin")}));
    // The header announces 256 MiB, far above the 48 MiB bound, and the body never ends, so
    // holding it in memory would fail the check below.
    m_peer->queue(flood("FILESIZE:268435456\n", "x"));
    MemoryWatch memory;
    doubleClick("remoteFileListWidget", QStringLiteral("big.bin"));
    // Body bytes have arrived and been counted before the window goes.
    QTRY_VERIFY_WITH_TIMEOUT(
        widget<QProgressBar>("downloadProgressBar")->value() > 0, ExchangeTimeoutMs);

    m_window->close();
    m_window.reset();
    // Deferred deletes are flushed so objects scheduled for deletion with the window are gone too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QTRY_COMPARE(m_peer->openConnections(), 0);
    QCOMPARE(m_dialogs->seen().size(), 0);
    // Neither the named file nor any partial file remains under HOME.
    QCOMPARE(filesBelow(m_home), Files());
    QVERIFY2(memory.growth() < FloodMemoryBound, qPrintable(QString::number(memory.growth())));
}

QTEST_MAIN(TestHostileDownloads)
#include "tst_hostiledownloads.moc"
