/*
 * Drives the main window end to end, either against a FileSharingServer in the same process or
 * against PiecewisePeer, a scripted TCP peer, when a reply must be split or must fail. init builds
 * a fresh temporary tree with local and remote folders, starts the server with the password,
 * points HOME at the local folder and shows the window, while ModalDialogs answers and records
 * each box the window opens. Tests act through the window's widgets, slots invoked by name and
 * synthetic drag events, then read the log pane, the recorded boxes, the files on disk and the
 * debug lines that TestMessages collects. cleanup tears everything down and checks that no log or
 * debug line shows the password.
 */
#include "FileSharingClient.h"
#include "FileSharingServer.h"
#include "ShareProtocol.h"
#include "localfilelistwidget.h"
#include "mainwindow.h"
#include "modaldialogs.h"
#include "paneitem.h"
#include "remotefilelistwidget.h"
#include "testfiles.h"
#include "testmessages.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <linux/capability.h>
#include <memory>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace TestFiles;

namespace {

// Every request carries it, which is why cleanup searches each log and debug line for it.
const QString Password = QStringLiteral("tide-transfer-8Vq");
// Upper bound for each QTRY wait on a transfer; the multi-megabyte files can need more than the
// default wait.
constexpr int TransferTimeoutMs = 30000;

// Root passes every permission check; a test of a read-only folder lowers that for this thread.
class WithoutDacOverride
{
public:
    // Dropped on construction and restored on destruction, so the override is lowered only for the
    // scope of one object.
    WithoutDacOverride() { set(false); }
    ~WithoutDacOverride() { set(true); }

private:
    static void set(bool on)
    {
        // Version 3 of the capability header with pid 0 addresses the calling thread; that version
        // reads and writes two 32-bit data words.
        __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // If the capabilities cannot be read, nothing is changed and the test runs with whatever
        // rights it has.
        if (syscall(SYS_capget, &header, data) != 0)
            return;
        // Both capabilities have numbers below 32, so both bits live in data[0].
        const quint32 bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        // Restoring adds back only the bits that are also permitted, so a process that never held
        // them does not ask for them.
        data[0].effective =
            on ? data[0].effective | (bits & data[0].permitted) : data[0].effective & ~bits;
        syscall(SYS_capset, &header, data);
    }
};

// A full disk as the process sees it: writes beyond the limit fail.
class FileSizeLimit
{
public:
    // Lowers only the soft limit and keeps the hard one, so the destructor can raise it back to
    // the saved value.
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The old limits are read first; the destructor restores exactly these.
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_previous); }

private:
    rlimit m_previous {};
};

// Stands in for a share server where a reply must come in pieces or depend on the request:
// answers each connection's first arrival with the parts that reply() gives, each its own
// arrival, then closes.
class PiecewisePeer : public QObject
{
public:
    using Reply = std::function<QList<QByteArray>(const QByteArray &request)>;

    // Listens on the loopback address at a port the system picks; tests read it through port() and
    // type it into the window's port field.
    explicit PiecewisePeer(const Reply &reply)
        : m_reply(reply)
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, &PiecewisePeer::accept);
    }

    quint16 port() const { return m_server.serverPort(); }
    // The bytes of every arrival, in order, across all connections, for tests that check what the
    // window sent.
    QList<QByteArray> requests;
    // Counts accepted connections, so a test can show that the window never connected at all.
    int connections = 0;

private:
    void accept()
    {
        ++connections;
        QTcpSocket *socket = m_server.nextPendingConnection();
        // Each readyRead is taken as one request: its bytes are recorded and answered with the
        // parts that the Reply returns for them.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            const QByteArray request = socket->readAll();
            requests << request;
            play(socket, m_reply(request));
        });
        // The socket is freed once the window closes its end; play's QPointer then sees it as
        // gone.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    // parts is taken by value and loses one entry per call, so each step holds only what is left
    // to send.
    void play(QPointer<QTcpSocket> socket, QList<QByteArray> parts)
    {
        // The socket may have been deleted during the 80 ms pause, after the window closed its
        // end.
        if (!socket)
            return;
        // With nothing left to send the peer closes, which is how the window learns that a reply
        // without a length has ended.
        if (parts.isEmpty()) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(parts.takeFirst());
        // flush pushes the bytes out now, so each part leaves as its own write before the pause.
        socket->flush();
        // The 80 ms gap keeps the parts from merging into one arrival on the window's side; the
        // lambda copies the rest of the list.
        QTimer::singleShot(80, this, [this, socket, parts] { play(socket, parts); });
    }

    QTcpServer m_server;
    Reply m_reply;
};

// Enter, move and drop at one position, as the toolkit delivers a drag to a pane.
void dropOn(QListWidget *pane, const QMimeData *data, const QPoint &position)
{
    QDragEnterEvent enter(position, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    // The events go to the viewport, where item views receive drag and drop; without the enter and
    // move events the view would not accept the drop.
    QCoreApplication::sendEvent(pane->viewport(), &enter);
    QDragMoveEvent move(position, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pane->viewport(), &move);
    QDropEvent drop(position, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pane->viewport(), &drop);
}

QStringList filesIn(const QString &directory)
{
    // Hidden and System add dot files and special entries such as FIFOs, sockets and broken
    // symbolic links, so a stray temporary file or link shows in the list; sorting by name keeps
    // comparisons with fixed lists stable.
    return QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

ModalDialogs::Answer pressKey(Qt::Key key)
{
    // Answers a box with a key press rather than a button click, so its default or escape button
    // decides.
    return [key](QWidget *dialog) { QTest::keyClick(dialog, key); };
}

} // namespace

class TestWindowTransfers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloadByDoubleClick_data();
    void downloadByDoubleClick();
    void downloadByDropOnLocalPane();
    void twoDownloadsAtOnce();
    void downloadThatFailsLeavesTargetAsItWas_data();
    void downloadThatFailsLeavesTargetAsItWas();
    void unwritableTargetFailsBeforeAnyConnection_data();
    void unwritableTargetFailsBeforeAnyConnection();
    void failedWriteIsASaveError();
    void downloadFailuresAreLogged_data();
    void downloadFailuresAreLogged();
    void downloadConflict_data();
    void downloadConflict();
    void boxesAreReadable();

    void uploadByDoubleClick_data();
    void uploadByDoubleClick();
    void uploadByDrop_data();
    void uploadByDrop();
    void droppedNonFileIsNotUploaded_data();
    void droppedNonFileIsNotUploaded();
    void windowClosedDuringUpload();
    void uploadFailuresAreNoSuccess_data();
    void uploadFailuresAreNoSuccess();
    void uploadConflictAsksTheServer_data();
    void uploadConflictAsksTheServer();

    void archiveDownloadFromContextMenu();
    void contextMenuNeedsASelection();
    void archiveFailures_data();
    void archiveFailures();
    void archiveReplyInTwoPieces();

    void namesThatNoRequestCarries_data();
    void namesThatNoRequestCarries();
    void paneActsOnTheFolderItShows_data();
    void paneActsOnTheFolderItShows();

private:
    // Widgets are found by the object names the window gives them.
    template<typename T>
    T *widget(const char *name) const
    {
        return m_window->findChild<T *>(QLatin1String(name));
    }
    QStringList logLines() const;
    bool logHas(const QString &line) const { return logLines().contains(line); }
    void connectAndList(const QString &password = Password);
    void reconnectWith(const QString &password);
    QListWidgetItem *remoteItem(const QString &name) const;
    QListWidgetItem *localItem(const QString &name) const;
    void doubleClick(QListWidget *pane, QListWidgetItem *item);
    QString local(const QString &name) const { return m_local + QLatin1Char('/') + name; }
    QString remote(const QString &name) const { return m_remote + QLatin1Char('/') + name; }
    void invoke(const char *slot, const QString &a, const QString &b);
    QStringList openContextMenuAndTrigger(const QString &itemName);

    // Held by pointer so that init can make a fresh temporary tree for each test function and
    // cleanup can remove it last.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_local;
    QString m_remote;
    // Created in init as server, dialogs, window, and reset in cleanup as window, dialogs, server,
    // so the window goes before the server it talks to.
    std::unique_ptr<FileSharingServer> m_server;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<ModalDialogs> m_dialogs;
};

void TestWindowTransfers::initTestCase()
{
    // Loads the compiled-in resource collection named resources into the test executable before
    // any window is built.
    Q_INIT_RESOURCE(resources);
    // Starts collecting debug output into TestMessages::lines(), which tests search for request
    // and ZIP lines and cleanup searches for the password.
    TestMessages::start();
    // With SIGXFSZ ignored, a write beyond FileSizeLimit fails with an error instead of ending the
    // test process.
    std::signal(SIGXFSZ, SIG_IGN);
}

void TestWindowTransfers::init()
{
    // Each test function sees only its own debug lines.
    TestMessages::lines().clear();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_local = m_dir->filePath(QStringLiteral("local"));
    m_remote = m_dir->filePath(QStringLiteral("remote"));
    QVERIFY(QDir().mkpath(m_local));
    QVERIFY(QDir().mkpath(m_remote + QStringLiteral("/docs")));
    // 3 MiB + 7 bytes is 3145735 bytes, 3.0000067 MiB, which the window logs as "3.00 MB".
    writeFile(remote(QStringLiteral("report.bin")), randomBytes(3 * 1024 * 1024 + 7));
    // The empty remote file also serves as the file that the conflict tests find already present.
    writeFile(remote(QStringLiteral("empty.txt")), QByteArray());
    writeFile(remote(QStringLiteral("docs/inner.txt")), "inside docs\n");

    m_server = std::make_unique<FileSharingServer>();
    QVERIFY(m_server->isListening());
    m_server->setPassword(Password);

    // The window starts in the home directory: the test's local folder.
    qputenv("HOME", QFile::encodeName(m_local));
    m_dialogs = std::make_unique<ModalDialogs>();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    // Waits until the window is on screen, so item rectangles used for clicks and drops are real.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestWindowTransfers::cleanup()
{
    // The log is read before the window goes, since it lives in the window's text edit; a test
    // that already reset m_window gives an empty string.
    const QString log = m_window ? widget<QTextEdit>("logTextEdit")->toPlainText() : QString();
    m_window.reset();
    m_dialogs.reset();
    m_server.reset();
    // Runs pending deleteLater calls now, so sockets and clients scheduled for deletion go before
    // the temporary folder does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // No line of the log pane or the debug output shows the password.
    QVERIFY(!log.contains(Password));
    for (const QString &line : std::as_const(TestMessages::lines()))
        QVERIFY2(!line.contains(Password), qPrintable(line));
    // The temporary tree goes last, after the server and window that may still use files in it.
    m_dir.reset();
}

QStringList TestWindowTransfers::logLines() const
{
    const QString text = widget<QTextEdit>("logTextEdit")->toPlainText();
    // An empty pane gives no lines rather than one empty line, so counts of log lines start at 0.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Connects with password and lists the test's remote folder, as a user who navigated there.
void TestWindowTransfers::connectAndList(const QString &password)
{
    widget<QLineEdit>("clientPasswordLineEdit")->setText(password);
    widget<QPushButton>("connectToServerButton")->click();
    QTRY_VERIFY(logHas(QStringLiteral("Remote file list loaded.")));
    // The Connect lists "/"; this slot, called by name, lists the test's remote folder instead.
    QMetaObject::invokeMethod(m_window.get(), "refreshRemoteDirectory", Q_ARG(QString, m_remote));
    QTRY_VERIFY(remoteItem(QStringLiteral("report.bin")));
    // The pane's current remote path is set as well, so later double-clicks and drops join names
    // to m_remote.
    widget<RemoteFileListWidget>("remoteFileListWidget")->setCurrentRemotePath(m_remote);
}

// A later Connect replaces the password that every request carries; its boxes are forgotten.
void TestWindowTransfers::reconnectWith(const QString &password)
{
    // The right password needs no second Connect, so rows that keep it skip this.
    if (password == Password)
        return;
    // Counting "Connected to server" lines before and after tells this Connect's line apart from
    // the first one's.
    const int connects = logLines().count(QStringLiteral("Connected to server"));
    widget<QLineEdit>("clientPasswordLineEdit")->setText(password);
    widget<QPushButton>("connectToServerButton")->click();
    QTRY_COMPARE(logLines().count(QStringLiteral("Connected to server")), connects + 1);
    // With a wrong password the Connect's listing fails with an Error box; the watcher is then
    // replaced, so later checks of seen() start empty.
    QTRY_COMPARE(m_dialogs->titles(), QStringList {"Error"});
    m_dialogs = std::make_unique<ModalDialogs>();
}

QListWidgetItem *TestWindowTransfers::remoteItem(const QString &name) const
{
    const auto found =
        widget<QListWidget>("remoteFileListWidget")->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

QListWidgetItem *TestWindowTransfers::localItem(const QString &name) const
{
    auto *pane = widget<QListWidget>("localFileListWidget");
    const auto found = pane->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

void TestWindowTransfers::doubleClick(QListWidget *pane, QListWidgetItem *item)
{
    // QVERIFY here only leaves this helper; the calling test goes on after a failed check.
    QVERIFY(item);
    const QPoint centre = pane->visualItemRect(item).center();
    // A double-click is a click followed by the second press that the toolkit reads as double.
    QTest::mouseClick(pane->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(pane->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

void TestWindowTransfers::invoke(const char *slot, const QString &a, const QString &b)
{
    // Fails the test if the window has no slot of that name taking two QStrings.
    QVERIFY(QMetaObject::invokeMethod(m_window.get(), slot, Q_ARG(QString, a), Q_ARG(QString, b)));
}

void TestWindowTransfers::downloadByDoubleClick_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("info");

    QTest::newRow("multi-megabyte file arrives byte for byte")
        << "report.bin"
        << "report.bin saved successfully (3.00 MB)";
    // An empty file is a file.
    QTest::newRow("empty file arrives empty") << "empty.txt"
                                              << "empty.txt saved successfully (0.00 MB)";
}

void TestWindowTransfers::downloadByDoubleClick()
{
    QFETCH(QString, name);
    QFETCH(QString, info);
    connectAndList();
    auto *bar = widget<QProgressBar>("downloadProgressBar");
    QList<int> barValues;
    connect(
        bar, &QProgressBar::valueChanged, this, [&barValues](int value) { barValues << value; });

    doubleClick(widget<QListWidget>("remoteFileListWidget"), remoteItem(name));
    // Waits on the log line, and on failure puts the whole log, joined, into the message.
    QTRY_VERIFY2_WITH_TIMEOUT(logHas(info), qPrintable(logLines().join(" | ")), TransferTimeoutMs);

    QCOMPARE(readFile(local(name)), readFile(remote(name)));
    // Only the downloaded file is in the local folder: no temporary or partial file stays beside
    // it.
    QCOMPARE(filesIn(m_local), QStringList {name});
    const SeenDialog box = m_dialogs->seen().last();
    QCOMPARE(box.title, QStringLiteral("Download Complete"));
    QCOMPARE(box.text, info);
    // The completion box is parented to the window, unlike the conflict box checked in
    // downloadConflict.
    QVERIFY(box.hasParent);
    // The bar returns to 0 after a transfer; QTRY allows that to happen after the log line.
    QTRY_COMPARE(bar->value(), 0);
    if (name == QLatin1String("report.bin"))
        QVERIFY(barValues.contains(100));
    // The client object that ran the download is freed once it ends.
    QTRY_VERIFY(m_window->findChildren<FileSharingClient *>().isEmpty());
}

void TestWindowTransfers::downloadByDropOnLocalPane()
{
    connectAndList();
    QMimeData data;
    // A drag from the remote pane carries the remote path under PaneItem's own MIME type; building
    // it by hand lets the drop run without a drag from the other pane.
    data.setData(PaneItem::RemotePathMimeType, remote(QStringLiteral("docs/inner.txt")).toUtf8());
    auto *pane = widget<QListWidget>("localFileListWidget");
    dropOn(pane, &data, QPoint(10, 10));

    // The local name is the last component of the remote path.
    QTRY_VERIFY2_WITH_TIMEOUT(logHas(QStringLiteral("inner.txt saved successfully (0.00 MB)")),
        qPrintable(logLines().join(" | ")), TransferTimeoutMs);
    QCOMPARE(readFile(local(QStringLiteral("inner.txt"))), QByteArray("inside docs\n"));
}

void TestWindowTransfers::twoDownloadsAtOnce()
{
    connectAndList();
    writeFile(remote(QStringLiteral("second.bin")), randomBytes(2 * 1024 * 1024));
    // Both downloads start before either finishes, so two clients run side by side.
    invoke("downloadFile", remote(QStringLiteral("report.bin")), local(QStringLiteral("one.bin")));
    invoke("downloadFile", remote(QStringLiteral("second.bin")), local(QStringLiteral("two.bin")));

    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->titles(),
        QStringList({"Download Complete", "Download Complete"}), TransferTimeoutMs);
    QCOMPARE(
        readFile(local(QStringLiteral("one.bin"))), readFile(remote(QStringLiteral("report.bin"))));
    QCOMPARE(
        readFile(local(QStringLiteral("two.bin"))), readFile(remote(QStringLiteral("second.bin"))));
    // Exactly the two targets, so neither transfer wrote into the other's file or left a partial
    // one.
    QCOMPARE(filesIn(m_local), QStringList({"one.bin", "two.bin"}));
    // The shared bar is back at 0 once both are done.
    QCOMPARE(widget<QProgressBar>("downloadProgressBar")->value(), 0);
}

void TestWindowTransfers::downloadThatFailsLeavesTargetAsItWas_data()
{
    QTest::addColumn<QList<QByteArray>>("reply");
    QTest::addColumn<QString>("reason");

    // The server announces 100 bytes, sends 50 as a separate arrival, then closes.
    QTest::newRow("cut short by the server") << QList<QByteArray> {"FILESIZE:100\n",
        QByteArray(50, 'n')} << "Incomplete download: 50 of 100 bytes";
    // Eleven bytes against an announced 10, in one arrival: one byte too many is a failure, not a
    // truncated success.
    QTest::newRow("longer than announced")
        << QList<QByteArray> {"FILESIZE:10\n" + QByteArray(11, 'n')}
        << "Download longer than announced: 11 of 10 bytes";
    QTest::newRow("error reply") << QList<QByteArray> {"ERROR: Cannot open file for reading.\n"}
                                 << "ERROR: Cannot open file for reading.";
}

// The user chose Overwrite, but the old file stays until the new one is complete.
void TestWindowTransfers::downloadThatFailsLeavesTargetAsItWas()
{
    QFETCH(QList<QByteArray>, reply);
    QFETCH(QString, reason);
    // Every request gets the same scripted reply; the window reaches this peer through its port
    // field instead of the real server.
    PiecewisePeer peer([reply](const QByteArray &) { return reply; });
    widget<QLineEdit>("portLineEdit")->setText(QString::number(peer.port()));
    writeFile(local(QStringLiteral("kept.bin")), "the old content");
    // Yes in the conflict box is Overwrite, so the download goes ahead over the existing kept.bin.
    m_dialogs->answerNext(ModalDialogs::press(QMessageBox::Yes));

    // The remote path only reaches the peer, which ignores it.
    invoke("downloadFile", QStringLiteral("/srv/kept.bin"), local(QStringLiteral("kept.bin")));
    const QString line = QStringLiteral("[DOWNLOAD] Failed: kept.bin: ") + reason;
    QTRY_VERIFY2_WITH_TIMEOUT(logHas(line), qPrintable(logLines().join(" | ")), TransferTimeoutMs);

    // The conflict box is the only one: a failed download is logged, not shown in a box.
    QCOMPARE(m_dialogs->titles(), QStringList {"File Conflict"});
    QCOMPARE(readFile(local(QStringLiteral("kept.bin"))), QByteArray("the old content"));
    // Nothing else is left in the folder once the failure has settled.
    QTRY_COMPARE(filesIn(m_local), QStringList {"kept.bin"});
    QCOMPARE(widget<QProgressBar>("downloadProgressBar")->value(), 0);
    // No QSaveFile is left as a child of the window after the failure.
    QVERIFY(m_window->findChildren<QSaveFile *>().isEmpty());
}

void TestWindowTransfers::unwritableTargetFailsBeforeAnyConnection_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("read-only folder") << "read-only";
    QTest::newRow("missing folder") << "missing";
    QTest::newRow("folder that is a file") << "file";
}

void TestWindowTransfers::unwritableTargetFailsBeforeAnyConnection()
{
    QFETCH(QString, kind);
    PiecewisePeer peer([](const QByteArray &) { return QList<QByteArray> {"FILESIZE:1\nx"}; });
    widget<QLineEdit>("portLineEdit")->setText(QString::number(peer.port()));
    const QString folder = local(QStringLiteral("target"));
    // "missing" needs no setup, since the folder is never made; "file" puts a regular file where
    // the folder should be; "read-only" gives the owner read and search but no write.
    if (kind == QLatin1String("file"))
        writeFile(folder, "a file");
    else if (kind == QLatin1String("read-only"))
        QVERIFY(QDir().mkdir(folder)
            && QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    const QString target = folder + QStringLiteral("/a.bin");

    {
        // Lowers root's override only around the call, so a run as root still cannot write into
        // the read-only folder; the download has already failed when the scope ends.
        WithoutDacOverride asAnyUser;
        invoke("downloadFile", QStringLiteral("/srv/a.bin"), target);
    }

    const QString err = QStringLiteral("Failed to save: ") + target;
    // Exactly one log line, the failure, with no connect or download lines before it.
    QCOMPARE(logLines(), QStringList {err});
    QCOMPARE(m_dialogs->seen().size(), 1);
    QCOMPARE(m_dialogs->seen().at(0).title, QStringLiteral("Save Error"));
    QCOMPARE(m_dialogs->seen().at(0).text, err);
    // No socket was made, and 100 ms later the peer has still seen no connection: the target is
    // checked before connecting.
    QVERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    QTest::qWait(100);
    QCOMPARE(peer.connections, 0);
    // Write permission comes back so that QTemporaryDir can remove the folder.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A full disk as a file size limit: the write fails halfway and the old target stays.
void TestWindowTransfers::failedWriteIsASaveError()
{
    connectAndList();
    writeFile(local(QStringLiteral("report.bin")), "the old content");
    m_dialogs->answerNext(ModalDialogs::press(QMessageBox::Yes));
    const QString err = QStringLiteral("Failed to save: ") + local(QStringLiteral("report.bin"));
    {
        // 256 KiB against the 3 MiB file makes the write fail partway; the limit also spans the
        // wait, since the writes happen while QTRY spins the event loop.
        FileSizeLimit limit(256 * 1024);
        invoke("downloadFile", remote(QStringLiteral("report.bin")),
            local(QStringLiteral("report.bin")));
        QTRY_VERIFY2_WITH_TIMEOUT(
            logHas(err), qPrintable(logLines().join(" | ")), TransferTimeoutMs);
    }

    // First the conflict box, answered with Overwrite, then the save error.
    QCOMPARE(m_dialogs->titles(), QStringList({"File Conflict", "Save Error"}));
    QCOMPARE(m_dialogs->seen().last().text, err);
    QVERIFY(!logLines().join('\n').contains(QStringLiteral("saved successfully")));
    QCOMPARE(readFile(local(QStringLiteral("report.bin"))), QByteArray("the old content"));
    // No partial file stays beside the old one.
    QTRY_COMPARE(filesIn(m_local), QStringList {"report.bin"});
}

void TestWindowTransfers::downloadFailuresAreLogged_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("serverRunning");
    QTest::addColumn<QString>("line");

    QTest::newRow("server not running")
        << Password << false << "[DOWNLOAD] Failed: report.bin: Connection refused";
    QTest::newRow("wrong password") << QStringLiteral("not-the-password") << true
                                    << "[DOWNLOAD] Failed: report.bin: ERROR: Invalid password.";
}

void TestWindowTransfers::downloadFailuresAreLogged()
{
    QFETCH(QString, password);
    QFETCH(bool, serverRunning);
    QFETCH(QString, line);
    connectAndList();
    reconnectWith(password);
    // Stopped after the Connect: every exchange goes to the Connect's host and port.
    if (!serverRunning)
        m_server.reset();
    // A value other than 0, so the check below shows that a failure resets the bar.
    widget<QProgressBar>("downloadProgressBar")->setValue(37);

    invoke(
        "downloadFile", remote(QStringLiteral("report.bin")), local(QStringLiteral("report.bin")));
    QTRY_VERIFY2_WITH_TIMEOUT(logHas(line), qPrintable(logLines().join(" | ")), TransferTimeoutMs);

    // Gives any late box 100 ms to appear before checking that none did.
    QTest::qWait(100);
    // reconnectWith replaced the watcher, so seen() holds only boxes from the download.
    QVERIFY(m_dialogs->seen().isEmpty());
    QCOMPARE(widget<QProgressBar>("downloadProgressBar")->value(), 0);
    QVERIFY(filesIn(m_local).isEmpty());
    QTRY_VERIFY(m_window->findChildren<FileSharingClient *>().isEmpty());
}

void TestWindowTransfers::downloadConflict_data()
{
    QTest::addColumn<QList<ModalDialogs::Answer>>("answers");
    QTest::addColumn<QString>("written"); // the file that receives the download, empty: none
    QTest::addColumn<bool>("renameAsked");
    QTest::addColumn<bool>("danglingLink"); // what stands at the target: else a file

    using MD = ModalDialogs;
    // Answers are queued in order: the first goes to the conflict box, the next to the rename box,
    // and a third to a second conflict box.
    QTest::newRow("Overwrite replaces the file")
        << QList<MD::Answer> {MD::press(QMessageBox::Yes)} << "report.bin" << false << false;
    QTest::newRow("Enter chooses Overwrite")
        << QList<MD::Answer> {pressKey(Qt::Key_Return)} << "report.bin" << false << false;
    QTest::newRow("Escape chooses Cancel")
        << QList<MD::Answer> {pressKey(Qt::Key_Escape)} << "" << false << false;
    QTest::newRow("Cancel downloads nothing")
        << QList<MD::Answer> {MD::press(QMessageBox::Cancel)} << "" << false << false;
    QTest::newRow("Rename writes under the new name")
        << QList<MD::Answer> {MD::press(QMessageBox::No), MD::enterText("renamed.bin")}
        << "renamed.bin" << true << false;
    // A rename to the same name still conflicts, so the conflict box comes again and is cancelled.
    QTest::newRow("Rename accepted unchanged asks again") << QList<MD::Answer> {
        MD::press(QMessageBox::No), MD::enterText("report.bin"),
        MD::press(QMessageBox::Cancel)} << "" << true << false;
    // A name with a slash would lead out of the folder.
    QTest::newRow("Rename to a name with a slash cancels")
        << QList<MD::Answer> {MD::press(QMessageBox::No), MD::enterText("sub/renamed.bin")} << ""
        << true << false;
    QTest::newRow("Rename to a blank name cancels")
        << QList<MD::Answer> {MD::press(QMessageBox::No), MD::enterText("   ")} << "" << true
        << false;
    // reject closes the rename box without giving a name.
    QTest::newRow("cancelled rename cancels")
        << QList<MD::Answer> {MD::press(QMessageBox::No), MD::reject()} << "" << true << false;
    // The pane does not show such a link, and writing through it would leave the folder.
    QTest::newRow("link to nothing counts as a file that exists")
        << QList<MD::Answer> {MD::press(QMessageBox::Cancel)} << "" << false << true;
}

void TestWindowTransfers::downloadConflict()
{
    QFETCH(QList<ModalDialogs::Answer>, answers);
    QFETCH(QString, written);
    QFETCH(bool, renameAsked);
    QFETCH(bool, danglingLink);
    connectAndList();
    QVERIFY(QDir().mkdir(local(QStringLiteral("sub"))));
    const QString outside = m_dir->filePath(QStringLiteral("outside.bin"));
    // QFile::link makes report.bin a symbolic link to outside.bin, which does not exist.
    if (danglingLink)
        QVERIFY(QFile::link(outside, local(QStringLiteral("report.bin"))));
    else
        writeFile(local(QStringLiteral("report.bin")), "the old content");
    for (const ModalDialogs::Answer &answer : answers)
        m_dialogs->answerNext(answer);
    const int linesBefore = logLines().size();

    invoke(
        "downloadFile", remote(QStringLiteral("report.bin")), local(QStringLiteral("report.bin")));
    if (written.isEmpty()) {
        // Checked without QTRY: the queued answers are given inside the modal boxes, so a cancel
        // is already logged when invoke returns.
        QCOMPARE(logLines().mid(linesBefore), QStringList {"[DOWNLOAD] Cancelled by user"});
        // No client is made for a cancelled download.
        QVERIFY(m_window->findChildren<FileSharingClient *>().isEmpty());
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(logHas(QStringLiteral("report.bin saved successfully (3.00 MB)")),
            qPrintable(logLines().join(" | ")), TransferTimeoutMs);
        QCOMPARE(readFile(local(written)), readFile(remote(QStringLiteral("report.bin"))));
    }
    // Every answer but Overwrite keeps the old file's content.
    if (written != QLatin1String("report.bin") && !danglingLink)
        QCOMPARE(readFile(local(QStringLiteral("report.bin"))), QByteArray("the old content"));
    if (danglingLink) {
        QCOMPARE(QFileInfo(local(QStringLiteral("report.bin"))).symLinkTarget(), outside);
        // Cancel keeps the link, and nothing was written through it to outside.bin.
        QVERIFY(!QFile::exists(outside));
    }

    const SeenDialog box = m_dialogs->seen().at(0);
    QCOMPARE(box.className, QStringLiteral("QMessageBox"));
    QCOMPARE(box.title, QStringLiteral("File Conflict"));
    QCOMPARE(
        box.text, QStringLiteral("A file already exists:\n") + local(QStringLiteral("report.bin")));
    QCOMPARE(box.informativeText, QStringLiteral("What would you like to do?"));
    // The conflict box has no parent; the rename box checked below has one.
    QVERIFY(!box.hasParent);
    if (renameAsked) {
        const SeenDialog rename = m_dialogs->seen().at(1);
        QCOMPARE(rename.className, QStringLiteral("QInputDialog"));
        QCOMPARE(rename.title, QStringLiteral("Rename File"));
        QCOMPARE(rename.text, QStringLiteral("Enter new filename:"));
        // The rename box starts with the current name filled in and shows it as typed, in normal
        // echo mode.
        QCOMPARE(rename.textValue, QStringLiteral("report.bin"));
        QCOMPARE(rename.echoMode, QLineEdit::Normal);
        QVERIFY(rename.hasParent);
    }
}

// The window's boxes show light text on its black grounds; the parentless conflict box keeps
// the desktop's dark text on its light ground. Its buttons read as the user expects.
void TestWindowTransfers::boxesAreReadable()
{
    connectAndList();
    // A local empty.txt makes the download conflict, so two boxes come: the conflict box, then
    // Download Complete.
    writeFile(local(QStringLiteral("empty.txt")), "old");
    QStringList buttons;
    QList<QColor> text;
    QList<QColor> ground;
    // The colours the box's text label is drawn with, on the box's ground.
    const auto look = [&](QMessageBox::StandardButton button) {
        return [&, button](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            for (const QLabel *label : box->findChildren<QLabel *>()) {
                // Picks the label that shows the box's main text, to read the colour it is drawn
                // in.
                if (label->text() == box->text())
                    text << label->palette().color(label->foregroundRole());
            }
            ground << box->palette().color(box->backgroundRole());
            // Only the conflict box, answered with Yes, records its buttons: the button texts,
            // then its default and escape buttons, so mid(3, 2) holds the last two.
            if (button == QMessageBox::Yes) {
                for (QAbstractButton *b : box->buttons())
                    buttons << b->text();
                buttons << box->defaultButton()->text() << box->escapeButton()->text();
            }
            box->button(button)->click();
        };
    };
    m_dialogs->answerNext(look(QMessageBox::Yes));
    m_dialogs->answerNext(look(QMessageBox::Ok));
    invoke("downloadFile", remote(QStringLiteral("empty.txt")), local(QStringLiteral("empty.txt")));
    // Two text colours mean both boxes have been seen and answered.
    QTRY_COMPARE_WITH_TIMEOUT(text.size(), 2, TransferTimeoutMs);

    QVERIFY(buttons.mid(0, 3).contains(QStringLiteral("Overwrite")));
    QVERIFY(buttons.mid(0, 3).contains(QStringLiteral("Rename")));
    QVERIFY(buttons.mid(0, 3).contains(QStringLiteral("Cancel")));
    // Overwrite is the default button and Cancel the escape button, matching the Enter and Escape
    // rows of downloadConflict.
    QCOMPARE(buttons.mid(3, 2), QStringList({"Overwrite", "Cancel"}));
    const auto contrast = [](const QColor &a, const QColor &b) {
        // Lightness runs from 0 to 255; a difference above 120 counts as readable.
        return qAbs(a.lightness() - b.lightness());
    };
    QVERIFY2(contrast(text.at(0), ground.at(0)) > 120, "conflict box");
    QVERIFY2(contrast(text.at(1), ground.at(1)) > 120, "the window's box");

    // So is the window's own text on its ground: labels and the log pane.
    const QColor windowGround = m_window->palette().color(m_window->backgroundRole());
    auto *label = widget<QLabel>("label_2");
    QVERIFY(contrast(label->palette().color(label->foregroundRole()), windowGround) > 120);
    auto *log = widget<QTextEdit>("logTextEdit");
    QVERIFY(contrast(log->palette().color(QPalette::Text),
                log->palette().color(log->viewport()->backgroundRole()))
        > 120);
}

void TestWindowTransfers::uploadByDoubleClick_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("10,000-byte file goes up in chunks") << qint64(10000);
    QTest::newRow("multi-megabyte file arrives byte for byte") << qint64(2 * 1024 * 1024 + 3);
    QTest::newRow("empty file creates an empty target") << qint64(0);
}

void TestWindowTransfers::uploadByDoubleClick()
{
    QFETCH(qint64, size);
    const QByteArray content = randomBytes(size);
    writeFile(local(QStringLiteral("a.txt")), content);
    connectAndList();
    // a.txt was written after the window had listed the local folder, so the list is refreshed to
    // show it.
    QMetaObject::invokeMethod(m_window.get(), "refreshLocalFileList");
    auto *bar = widget<QProgressBar>("uploadProgressBar");
    QList<int> barValues;
    connect(
        bar, &QProgressBar::valueChanged, this, [&barValues](int value) { barValues << value; });

    doubleClick(widget<QListWidget>("localFileListWidget"), localItem(QStringLiteral("a.txt")));
    QTRY_VERIFY2_WITH_TIMEOUT(logHas(QStringLiteral("[INFO] File uploaded: a.txt")),
        qPrintable(logLines().join(" | ")), TransferTimeoutMs);

    QCOMPARE(readFile(remote(QStringLiteral("a.txt"))), content);
    QCOMPARE(m_dialogs->seen().last().title, QStringLiteral("Success"));
    QCOMPARE(m_dialogs->seen().last().text, QStringLiteral("File uploaded: a.txt"));
    QCOMPARE(bar->value(), 0);
    // Even the empty upload takes the bar to 100 before it returns to 0.
    QVERIFY(barValues.contains(100));
    // The upload socket is freed once the transfer ends.
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
}

void TestWindowTransfers::uploadByDrop_data()
{
    QTest::addColumn<QString>("where"); // item under the drop, empty for beside the items
    QTest::addColumn<QString>("targetDir");

    QTest::newRow("drop on a folder item goes into the folder") << "docs"
                                                                << "docs";
    QTest::newRow("drop beside the items goes into the directory shown") << ""
                                                                         << "";
    QTest::newRow("drop on a file item goes into the directory shown") << "empty.txt"
                                                                       << "";
}

// Two files in one drop: two uploads at once, each on its own connection.
void TestWindowTransfers::uploadByDrop()
{
    QFETCH(QString, where);
    QFETCH(QString, targetDir);
    writeFile(local(QStringLiteral("a.txt")), randomBytes(300 * 1024));
    writeFile(local(QStringLiteral("b.txt")), "bee\n");
    connectAndList();
    auto *pane = widget<QListWidget>("remoteFileListWidget");
    // Beside the items is 5 pixels above the viewport's bottom edge; the next line checks that the
    // item there, if any, is the one the row names, so each row tests what it says.
    const QPoint position = where.isEmpty() ? QPoint(10, pane->viewport()->height() - 5)
                                            : pane->visualItemRect(remoteItem(where)).center();
    QCOMPARE(pane->itemAt(position) ? pane->itemAt(position)->text() : QString(), where);
    QMimeData data;
    // Two local file URLs in one drop start two uploads.
    data.setUrls({QUrl::fromLocalFile(local(QStringLiteral("a.txt"))),
        QUrl::fromLocalFile(local(QStringLiteral("b.txt")))});

    dropOn(pane, &data, position);
    // One Success box per file.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_dialogs->titles().count(QStringLiteral("Success")), 2, TransferTimeoutMs);

    const QString dir = targetDir.isEmpty() ? m_remote : remote(targetDir);
    QCOMPARE(readFile(dir + QStringLiteral("/a.txt")), readFile(local(QStringLiteral("a.txt"))));
    QCOMPARE(readFile(dir + QStringLiteral("/b.txt")), QByteArray("bee\n"));
    QVERIFY(logHas(QStringLiteral("[INFO] File uploaded: a.txt")));
    QVERIFY(logHas(QStringLiteral("[INFO] File uploaded: b.txt")));
}

void TestWindowTransfers::droppedNonFileIsNotUploaded_data()
{
    QTest::addColumn<QString>("name"); // in the local folder, or an absolute path
    QTest::addColumn<QString>("line"); // "%1" for the path

    // Each reason follows this prefix, with the path in place of %1.
    const QString refused = QStringLiteral("[ERROR] Cannot upload %1: ");
    QTest::newRow("a folder cannot be opened as a file")
        << "folder" << QStringLiteral("[ERROR] Cannot open file: %1");
    // Opened as a file, it would hold the window until a writer came (here a late one).
    QTest::newRow("a FIFO is refused and the window goes on")
        << "fifo" << refused + QStringLiteral("it is a named pipe (FIFO), not a regular file");
    QTest::newRow("a device is not sent as an empty file")
        << "/dev/zero" << refused + QStringLiteral("it is a character device, not a regular file");
    QTest::newRow("a procfs file is not sent as an empty file") << "/proc/self/status"
                                                                << refused
            + QStringLiteral(
                "it reports a size of 0 bytes but has content, so its size is unknown");
}

// One log line, and the server gets no request at all.
void TestWindowTransfers::droppedNonFileIsNotUploaded()
{
    QFETCH(QString, name);
    QFETCH(QString, line);
    QVERIFY(QDir().mkdir(local(QStringLiteral("folder"))));
    // The folder and the FIFO exist in every row, so the rows differ only in what is dropped.
    const Fifo fifo(local(QStringLiteral("fifo")));
    QVERIFY(fifo.made());
    // The peer answers the Connect's listing with an empty list; any upload request would show up
    // in requests.
    PiecewisePeer peer([](const QByteArray &) { return QList<QByteArray> {"[]"}; });
    widget<QLineEdit>("portLineEdit")->setText(QString::number(peer.port()));
    widget<QLineEdit>("clientPasswordLineEdit")->setText(Password);
    widget<QPushButton>("connectToServerButton")->click();
    QTRY_VERIFY(logHas(QStringLiteral("Remote file list loaded.")));
    // Waits until the listing's socket is gone, so the check after the drop sees only sockets that
    // the drop made.
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    const int linesBefore = logLines().size();
    const QString path = name.startsWith(QLatin1Char('/')) ? name : local(name);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});

    dropOn(widget<QListWidget>("remoteFileListWidget"), &data, QPoint(10, 10));
    // No signal marks a refusal, so the test waits a fixed 200 ms.
    QTest::qWait(200);

    // Exactly one new log line, with the dropped path filled in.
    QCOMPARE(logLines().mid(linesBefore), QStringList {line.arg(path)});
    QVERIFY(m_dialogs->seen().isEmpty());
    QVERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    // The only request the peer ever got is the Connect's listing of "/", so the drop sent
    // nothing.
    QCOMPARE(peer.requests, QList<QByteArray> {"LIST|" + Password.toUtf8() + "|/"});
    QCOMPARE(peer.connections, 1);
}

// Steps still pending when the window goes must not touch its sockets.
void TestWindowTransfers::windowClosedDuringUpload()
{
    // 32 MiB keeps the upload running long enough to close the window during it.
    writeFile(local(QStringLiteral("big.bin")), randomBytes(32 * 1024 * 1024));
    connectAndList();
    invoke("uploadFile", local(QStringLiteral("big.bin")), m_remote);
    // A moving bar shows that data is flowing before the close.
    QTRY_VERIFY(widget<QProgressBar>("uploadProgressBar")->value() > 0);

    m_window->close();
    m_window.reset();
    // Time for pending steps to run after the window is gone; a crash or a box would show here.
    QTest::qWait(200);
    QVERIFY(m_dialogs->titles().isEmpty());
}

void TestWindowTransfers::uploadFailuresAreNoSuccess_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("serverRunning");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("remoteDir"); // below the remote folder
    QTest::addColumn<QString>("reason"); // empty: any text of the socket's

    QTest::newRow("wrong password")
        << QStringLiteral("not-the-password") << true << qint64(100) << ""
        << "ERROR: Invalid password.";
    // The reason column is empty, so only the prefix is checked; the wording here comes from the
    // socket.
    QTest::newRow("wrong password on a file larger than the socket's buffers")
        << QStringLiteral("not-the-password") << true << qint64(16 * 1024 * 1024) << ""
        << "";
    // The row's remote folder does not exist on the server, so the server cannot open the target.
    QTest::newRow("target folder missing on the server")
        << Password << true << qint64(100) << "missing"
        << "ERROR: Cannot open file for writing.";
    QTest::newRow("server not running") << Password << false << qint64(100) << ""
                                        << "Connection refused";
}

void TestWindowTransfers::uploadFailuresAreNoSuccess()
{
    QFETCH(QString, password);
    QFETCH(bool, serverRunning);
    QFETCH(qint64, size);
    QFETCH(QString, remoteDir);
    QFETCH(QString, reason);
    writeFile(local(QStringLiteral("a.txt")), randomBytes(size));
    connectAndList();
    reconnectWith(password);
    // Stopped after the Connect: every exchange goes to the Connect's host and port.
    if (!serverRunning)
        m_server.reset();
    const QString target = remoteDir.isEmpty() ? m_remote : remote(remoteDir);

    invoke("uploadFile", local(QStringLiteral("a.txt")), target);
    // Exactly one box, the failure, and no Success.
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->seen().size(), 1, TransferTimeoutMs);

    const SeenDialog box = m_dialogs->seen().at(0);
    QCOMPARE(box.title, QStringLiteral("Upload Failed"));
    const QString prefix = QStringLiteral("[ERROR] Upload failed: a.txt: ");
    QVERIFY2(box.text.startsWith(prefix), qPrintable(box.text));
    if (!reason.isEmpty())
        QCOMPARE(box.text, prefix + reason);
    // The box's text is also a line of the log, word for word.
    QVERIFY(logHas(box.text));
    QVERIFY(!logLines().join('\n').contains(QStringLiteral("File uploaded")));
    QCOMPARE(widget<QProgressBar>("uploadProgressBar")->value(), 0);
    // Nothing was created at the target on the server.
    QVERIFY(!QFile::exists(target + QStringLiteral("/a.txt")));
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
}

void TestWindowTransfers::uploadConflictAsksTheServer_data()
{
    QTest::addColumn<QList<ModalDialogs::Answer>>("answers");
    QTest::addColumn<QString>("written"); // the remote file that receives the upload, empty: none

    using MD = ModalDialogs;
    QTest::newRow("Overwrite replaces the remote file")
        << QList<MD::Answer> {MD::press(QMessageBox::Yes)} << "empty.txt";
    QTest::newRow("Rename puts the new name in the same remote folder") << QList<MD::Answer> {
        MD::press(QMessageBox::No), MD::enterText("renamed.txt")} << "renamed.txt";
    QTest::newRow("Cancel uploads nothing")
        << QList<MD::Answer> {MD::press(QMessageBox::Cancel)} << "";
    QTest::newRow("Rename accepted unchanged asks again") << QList<MD::Answer> {
        MD::press(QMessageBox::No), MD::enterText("empty.txt"),
        MD::press(QMessageBox::Cancel)} << "";
}

// The window's local folder holds no file at the remote path: only the server knows it exists.
void TestWindowTransfers::uploadConflictAsksTheServer()
{
    QFETCH(QList<ModalDialogs::Answer>, answers);
    QFETCH(QString, written);
    // The local empty.txt has content while the remote one is empty, so the remote file shows
    // whether the upload went through.
    writeFile(local(QStringLiteral("empty.txt")), "new content\n");
    connectAndList();
    for (const ModalDialogs::Answer &answer : answers)
        m_dialogs->answerNext(answer);
    const int linesBefore = logLines().size();

    invoke("uploadFile", local(QStringLiteral("empty.txt")), m_remote);
    if (written.isEmpty()) {
        // QTRY here, unlike the download conflict: the box opens only after the server has
        // answered, so the cancel line comes after invoke returns.
        QTRY_COMPARE(logLines().mid(linesBefore), QStringList {"[UPLOAD] Cancelled by user"});
        // Gives a late upload time to land before the remote file is checked.
        QTest::qWait(200);
        QCOMPARE(readFile(remote(QStringLiteral("empty.txt"))), QByteArray());
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(logHas(QStringLiteral("[INFO] File uploaded: empty.txt")),
            qPrintable(logLines().join(" | ")), TransferTimeoutMs);
        QCOMPARE(readFile(remote(written)), QByteArray("new content\n"));
    }
    // A rename leaves the remote empty.txt as it was.
    if (written == QLatin1String("renamed.txt"))
        QCOMPARE(readFile(remote(QStringLiteral("empty.txt"))), QByteArray());

    const SeenDialog box = m_dialogs->seen().at(0);
    QCOMPARE(box.title, QStringLiteral("File Conflict"));
    QCOMPARE(
        box.text, QStringLiteral("A file already exists:\n") + remote(QStringLiteral("empty.txt")));
    QVERIFY(!box.hasParent);
    // The rename box is filled in with the remote name.
    if (answers.size() > 1)
        QCOMPARE(m_dialogs->seen().at(1).textValue, QStringLiteral("empty.txt"));
    // The rename changes only the remote name; no file of that name appears locally.
    QVERIFY(!QFile::exists(local(QStringLiteral("renamed.txt"))));
}

// Opens the remote pane's context menu over the item, reads its actions and triggers the first.
// Each action as "text|what the user sees".
QStringList TestWindowTransfers::openContextMenuAndTrigger(const QString &itemName)
{
    auto *pane = widget<QListWidget>("remoteFileListWidget");
    QListWidgetItem *item = remoteItem(itemName);
    pane->setCurrentItem(item);
    QStringList actions;
    // The timer fires while the menu is open in its own event loop inside the emit below; it lists
    // the actions, then chooses the first with Return.
    QTimer::singleShot(50, this, [&actions] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        // With no menu open, actions stays empty.
        if (!menu)
            return;
        for (const QAction *action : menu->actions())
            actions << action->text() + QLatin1Char('|') + action->iconText();
        menu->setActiveAction(menu->actions().first());
        QTest::keyClick(menu, Qt::Key_Return);
    });
    // Emitting the pane's signal by hand stands in for a right-click at the item's centre.
    emit pane->customContextMenuRequested(pane->visualItemRect(item).center());
    // The list was filled during the emit, if a menu was open when the timer fired.
    return actions;
}

void TestWindowTransfers::archiveDownloadFromContextMenu()
{
    connectAndList();
    // A single "&" would be taken for a shortcut mark and vanish.
    QCOMPARE(openContextMenuAndTrigger(QStringLiteral("docs")),
        QStringList {"Compress && Download|Compress & Download"});

    QTRY_VERIFY_WITH_TIMEOUT(
        m_dialogs->titles().contains(QStringLiteral("Download Complete")), TransferTimeoutMs);
    const QString archive = local(QStringLiteral("docs_compressed.zip"));
    // The saved file starts as a ZIP archive does, not with the reply's text.
    QVERIFY(readFile(archive).startsWith("PK\x03\x04"));
    // The window logs that it sends the ZIP request; the password itself never shows, as cleanup
    // checks.
    QVERIFY(TestMessages::lines().contains(QStringLiteral("[ZIP] Sending request with password:")));
    // The server makes every archive in a folder of its own below its temporary directory.
    const QRegularExpression archivePath(QStringLiteral("^\\[ZIP RESPONSE\\] Path: \"")
        + QRegularExpression::escape(QDir::tempPath())
        + QStringLiteral("/.+/docs_compressed.zip\"$"));
    QVERIFY(!TestMessages::lines().filter(archivePath).isEmpty());
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
}

void TestWindowTransfers::contextMenuNeedsASelection()
{
    connectAndList();
    auto *pane = widget<QListWidget>("remoteFileListWidget");
    // With nothing selected there is no item for the menu to act on.
    pane->clearSelection();
    bool menuShown = false;
    QTimer::singleShot(50, this, [&menuShown] {
        if (QWidget *menu = QApplication::activePopupWidget()) {
            menuShown = true;
            menu->close();
        }
    });
    emit pane->customContextMenuRequested(QPoint(5, 5));
    QTest::qWait(100);
    // No menu opened for the request without a selection.
    QVERIFY(!menuShown);
    // Calling the slot directly with nothing selected opens no connection either.
    QMetaObject::invokeMethod(m_window.get(), "compressAndDownloadSelectedRemoteItems");
    QTest::qWait(100);
    QVERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
}

void TestWindowTransfers::archiveFailures_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("serverRunning");
    QTest::addColumn<QString>("text");

    QTest::newRow("error reply") << QStringLiteral("not-the-password") << true
                                 << "ERROR: Invalid password.";
    QTest::newRow("connection never opens") << Password << false << "Connection refused";
}

void TestWindowTransfers::archiveFailures()
{
    QFETCH(QString, password);
    QFETCH(bool, serverRunning);
    QFETCH(QString, text);
    connectAndList();
    reconnectWith(password);
    // Stopped after the Connect: every exchange goes to the Connect's host and port.
    if (!serverRunning)
        m_server.reset();

    openContextMenuAndTrigger(QStringLiteral("docs"));
    // The only box is Compression Failed, whose text is the server's error or the socket's.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_dialogs->titles(), QStringList {"Compression Failed"}, TransferTimeoutMs);
    QCOMPARE(m_dialogs->seen().at(0).text, text);
    // No archive, partial or whole, reaches the local folder.
    QVERIFY(filesIn(m_local).isEmpty());
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
}

// The server's reply has no length: the window waits for the close, not the first arrival.
void TestWindowTransfers::archiveReplyInTwoPieces()
{
    // The peer scripts all three exchanges by how the request starts: the Connect's LIST, the ZIP
    // request, and the download, which carries no verb.
    PiecewisePeer peer([](const QByteArray &request) {
        if (request.startsWith("LIST|"))
            return QList<QByteArray> {R"([{"name": "docs", "isDir": true}])"};
        if (request.startsWith("ZIP|"))
            return QList<QByteArray> {"/tmp/docs_comp", "ressed.zip\n"};
        return QList<QByteArray> {"FILESIZE:4\nPK!!"};
    });
    widget<QLineEdit>("portLineEdit")->setText(QString::number(peer.port()));
    widget<QLineEdit>("clientPasswordLineEdit")->setText(Password);
    widget<QPushButton>("connectToServerButton")->click();
    QTRY_VERIFY(remoteItem(QStringLiteral("docs")));

    openContextMenuAndTrigger(QStringLiteral("docs"));
    QTRY_VERIFY2_WITH_TIMEOUT(
        logHas(QStringLiteral("docs_compressed.zip saved successfully (0.00 MB)")),
        qPrintable(logLines().join(" | ")), TransferTimeoutMs);

    // LIST, ZIP and download, one request each, so the first part of the path did not start a
    // download on its own.
    QCOMPARE(peer.requests.size(), 3);
    QCOMPARE(peer.requests.at(1), "ZIP|" + Password.toUtf8() + "|/docs");
    // The download asks for the joined path without its line feed: the password, a bar, then the
    // path.
    QCOMPARE(peer.requests.at(2), Password.toUtf8() + "|/tmp/docs_compressed.zip");
    QCOMPARE(readFile(local(QStringLiteral("docs_compressed.zip"))), QByteArray("PK!!"));
}

void TestWindowTransfers::namesThatNoRequestCarries_data()
{
    QTest::addColumn<QString>("how"); // "upload" of a local file, "download" or "enter" of a remote
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("twin"); // the remote entry that the server would take instead
    QTest::addColumn<QString>("reason");

    const QString bar = QStringLiteral("a request cannot carry \"|\" in a name");
    const QString space = QStringLiteral("a request cannot carry white space at the end of a name");
    const QString control = QStringLiteral("a request cannot carry a control character in a name");
    QTest::newRow("upload of a name with a bar") << "upload"
                                                 << "a|b"
                                                 << "a" << bar;
    QTest::newRow("upload of a name ending in a space") << "upload"
                                                        << "notes "
                                                        << "notes" << space;
    QTest::newRow("upload of a name with a line end and a size line") << "upload"
                                                                      << "report.txt\nFILESIZE:0"
                                                                      << "report.txt" << control;
    QTest::newRow("upload renamed to a name with a bar") << "rename"
                                                         << "a|b"
                                                         << "a" << bar;
    QTest::newRow("download of a name with a bar") << "download"
                                                   << "a|b"
                                                   << "a" << bar;
    QTest::newRow("download of a name ending in a space") << "download"
                                                          << "x "
                                                          << "x" << space;
    QTest::newRow("archive of a folder whose name ends in a space") << "archive"
                                                                    << "dir "
                                                                    << "dir" << space;
    QTest::newRow("entering a folder whose name ends in a space") << "enter"
                                                                  << "dir "
                                                                  << "dir" << space;
}

// The protocol has no escapes: the server would cut such a name, or read part of it as a header
// line, and act on the twin instead. Nothing is sent, and one line says why.
void TestWindowTransfers::namesThatNoRequestCarries()
{
    QFETCH(QString, how);
    QFETCH(QString, name);
    QFETCH(QString, twin);
    QFETCH(QString, reason);
    // The rename row uploads a local empty.txt, conflicts with the remote one and types the bad
    // name into the rename box.
    const bool renamed = how == QLatin1String("rename");
    const bool folder = how == QLatin1String("enter") || how == QLatin1String("archive");
    // Folder rows make both the bad-named folder and its twin, with a file in the twin whose
    // content must survive.
    if (folder) {
        QVERIFY(QDir().mkpath(remote(name)));
        QVERIFY(QDir().mkpath(remote(twin)));
        writeFile(remote(twin + QStringLiteral("/inside.txt")), "kept\n");
    } else {
        // For file rows the twin holds "kept", and the bad-named file, local or remote by row,
        // holds "chosen".
        writeFile(remote(twin), "kept\n");
        if (renamed)
            writeFile(local(QStringLiteral("empty.txt")), "chosen\n");
        else
            writeFile(how == QLatin1String("upload") ? local(name) : remote(name), "chosen\n");
    }
    connectAndList();
    const QStringList remoteBefore =
        QDir(m_remote).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    auto *pane = widget<QListWidget>("remoteFileListWidget");
    const int items = pane->count();
    const int linesBefore = logLines().size();
    // Counts the server's debug lines for received requests, to show how many requests the window
    // sent.
    const auto requests = [] {
        return std::count_if(
            TestMessages::lines().cbegin(), TestMessages::lines().cend(), [](const QString &line) {
                return line.startsWith(QLatin1String("Received request:"));
            });
    };
    const auto requestsBefore = requests();

    QString line;
    if (how == QLatin1String("upload")) {
        invoke("uploadFile", local(name), m_remote);
        // The log quotes the path; for uploads it is the remote path the file would have had.
        line = QStringLiteral("[ERROR] Upload failed: \"%1\": %2").arg(remote(name), reason);
    } else if (renamed) {
        m_dialogs->answerNext(ModalDialogs::press(QMessageBox::No));
        m_dialogs->answerNext(ModalDialogs::enterText(name));
        invoke("uploadFile", local(QStringLiteral("empty.txt")), m_remote);
        line = QStringLiteral("[ERROR] Upload failed: \"%1\": %2").arg(remote(name), reason);
    } else if (how == QLatin1String("download")) {
        doubleClick(pane, remoteItem(name));
        line = QStringLiteral("[DOWNLOAD] Failed: \"%1\": %2").arg(remote(name), reason);
    } else if (how == QLatin1String("archive")) {
        pane->setCurrentItem(remoteItem(name));
        QVERIFY(
            QMetaObject::invokeMethod(m_window.get(), "compressAndDownloadSelectedRemoteItems"));
        line = QStringLiteral("[ZIP] Failed: \"%1\": %2").arg(remote(name), reason);
    } else {
        doubleClick(pane, remoteItem(name));
        line = QStringLiteral("Directory listing failed: \"%1\": %2").arg(remote(name), reason);
    }
    // The log shows a line feed as the two characters \n, so the expected line is escaped the same
    // way.
    line.replace('\n', QLatin1String("\\n"));
    QTRY_COMPARE(logLines().mid(linesBefore), QStringList {line});

    // The upload renamed in the conflict box has asked the server for its folder only.
    QCOMPARE(m_dialogs->titles(),
        renamed ? QStringList({"File Conflict", "Rename File"}) : QStringList());
    // One request for the renamed upload, none for every other row.
    QCOMPARE(requests(), requestsBefore + (renamed ? 1 : 0));
    QTRY_VERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    // The remote folder holds the same entries as before.
    QCOMPARE(QDir(m_remote).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), remoteBefore);
    if (folder)
        QCOMPARE(readFile(remote(twin + QStringLiteral("/inside.txt"))), QByteArray("kept\n"));
    else
        QCOMPARE(readFile(remote(twin)), QByteArray("kept\n"));
    // The remote empty.txt stays empty, so the renamed upload did not fall back to its old name.
    QCOMPARE(readFile(remote(QStringLiteral("empty.txt"))), QByteArray());
    const QStringList localFiles = how == QLatin1String("upload") ? QStringList {name}
        : renamed                                                 ? QStringList {"empty.txt"}
                                                                  : QStringList();
    QCOMPARE(filesIn(m_local), localFiles);
    // The pane shows as many items as before, so no listing of the twin replaced it.
    QCOMPARE(pane->count(), items);
}

void TestWindowTransfers::paneActsOnTheFolderItShows_data()
{
    QTest::addColumn<QStringList>("clicks"); // folders double-clicked one after the other
    QTest::addColumn<QString>("shown"); // the folder whose README a drag then fetches

    QTest::newRow("the folder asked for last, while a long listing runs")
        << QStringList {"big", "small"} << "small";
    QTest::newRow("the folder shown, after one whose listing fails") << QStringList {"gone"} << ".";
}

// A drag from the remote pane fetches from the folder that the pane shows, whatever listings
// were asked for meanwhile.
void TestWindowTransfers::paneActsOnTheFolderItShows()
{
    QFETCH(QStringList, clicks);
    QFETCH(QString, shown);
    // Each README holds its folder's name and the root's holds ".", so the downloaded content
    // tells which folder the drag fetched from.
    for (const char *folder : {"big", "small", "gone"}) {
        QVERIFY(QDir().mkpath(remote(folder)));
        writeFile(remote(folder + QStringLiteral("/README")), folder);
    }
    writeFile(remote(QStringLiteral("README")), ".");
    // 30000 empty files make big's listing long enough that small is clicked while it still runs.
    for (int i = 0; i < 30000; ++i)
        writeFile(remote(QStringLiteral("big/file-%1").arg(i)), QByteArray());
    connectAndList();
    // gone is removed after the listing, so its item still shows but its listing fails.
    QVERIFY(QDir(remote(QStringLiteral("gone"))).removeRecursively());
    auto *pane = widget<RemoteFileListWidget>("remoteFileListWidget");
    const int listed = pane->count();

    for (const QString &folder : clicks)
        doubleClick(pane, remoteItem(folder));
    // All listings have ended once no socket is left.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->findChildren<QTcpSocket *>().isEmpty(), TransferTimeoutMs);
    // After small the pane must hold two items; after a failed listing it keeps the root's items.
    QCOMPARE(pane->count(), shown == QLatin1String(".") ? listed : 2);

    pane->setCurrentItem(remoteItem(QStringLiteral("README")));
    // The MIME data a drag from the pane would carry; the test owns it and drops it on the local
    // pane.
    const std::unique_ptr<QMimeData> data(pane->mimeDataForCurrentItem());
    QVERIFY(data);
    dropOn(widget<QListWidget>("localFileListWidget"), data.get(), QPoint(10, 10));
    QTRY_VERIFY2_WITH_TIMEOUT(logHas(QStringLiteral("README saved successfully (0.00 MB)")),
        qPrintable(logLines().join(" | ")), TransferTimeoutMs);
    QCOMPARE(readFile(local(QStringLiteral("README"))), shown.toUtf8());
}

QTEST_MAIN(TestWindowTransfers)
#include "tst_windowtransfers.moc"
