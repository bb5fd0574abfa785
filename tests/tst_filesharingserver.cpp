/*
 * Tests the share server end to end over loopback TCP, with the server running in this process.
 * Each test gets a fresh server from init on the protocol's fixed port, with a known password and
 * a small tree of files, and cleanup restores the static test limits before destroying it. Peers
 * are RawPeer from a helper, PeerAt bound to a chosen loopback source address, and plain sockets
 * from exchangeOnPlainSocket for the half-close, reset and segment-count checks. initTestCase
 * points TMPDIR at a folder the test owns so archives can be inspected, and it collects every log
 * line for the logging checks. The groups cover plain requests, streaming, uploads, archiving, the
 * slowing of wrong passwords, and listening and shutdown.
 */
#include "FileSharingServer.h"
#include "ShareProtocol.h"
#include "rawpeer.h"
#include "residentmemory.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <csignal>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace TestFiles;

namespace {

const QString SharePassword = QStringLiteral("tide-s3cret");

// Filled by collectDebugLines with every message of every type once initTestCase installs it;
// tests clear it before the part they check.
QStringList debugLines;

void collectDebugLines(QtMsgType, const QMessageLogContext &, const QString &message)
{
    debugLines << message;
}

// Builds "pw|UPLOAD|target\nFILESIZE:n\n" followed by the content, with pw standing for the
// password argument. For content "x" the size line is "FILESIZE:1". The default is the share
// password.
QByteArray uploadRequest(
    const QString &target, const QByteArray &content, const QString &password = SharePassword)
{
    return (password + "|UPLOAD|" + target + "\nFILESIZE:").toUtf8()
        + QByteArray::number(content.size()) + '\n' + content;
}

enum class PeerHabit { HalfCloses, KeepsSending };

struct PlainExchange
{
    // The bytes read, or "<no connection>" when the connect or the request send failed.
    QByteArray reply;
    // The connection ended with a reset instead of a close.
    bool reset = false;
    // TCP segments with data that the peer received.
    quint32 dataSegments = 0;
};

// A peer on a plain socket: one that ends its sending side right after its request, as nc -N
// does, or one that goes on sending while the reply streams.
PlainExchange exchangeOnPlainSocket(const QByteArray &request, PeerHabit habit)
{
    // Plain BSD sockets give control over shutdown and nonblocking reads, and access to TCP_INFO,
    // which the tests need.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ShareProtocol::ServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short send counts as failure, just like a refused connect.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
            != request.size()) {
        ::close(fd);
        return {"<no connection>"};
    }
    // Ends only the sending side, as a peer does that has nothing more to say but still waits for
    // the reply.
    if (habit == PeerHabit::HalfCloses)
        ::shutdown(fd, SHUT_WR);
    // The server shares this thread, so the wait lets its event loop take the request before
    // reading starts.
    QTest::qWait(50);

    QByteArray reply;
    bool reset = false;
    const QByteArray noise(4096, 'n');
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        if (habit == PeerHabit::KeepsSending)
            ::send(fd, noise.constData(), size_t(noise.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            reply.append(chunk, n);
            // Reads again at once while data flows, so a large reply is drained without a wait per
            // chunk.
            continue;
        }
        // n == 0 is an orderly close. Any error other than EAGAIN also ends the loop, but only
        // ECONNRESET counts as a reset.
        if (n == 0 || errno != EAGAIN) {
            reset = n < 0 && errno == ECONNRESET;
            break;
        }
        // One millisecond of event processing lets the in-process server write more.
        QTest::qWait(1);
    }
    // Read before close: tcpi_data_segs_in counts the TCP segments with data that this socket
    // received.
    tcp_info info = {};
    socklen_t length = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    ::close(fd);
    return {reply, reset, info.tcpi_data_segs_in};
}

// Whether sendfile(2) takes bytes of the file, tried on a socket pair.
bool kernelSendsByItself(const QString &file)
{
    // Sends one byte of the file over a UNIX socket pair with sendfile(2); a failing call means
    // the kernel will not send this file itself. If no pair can be made, the answer is true.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return true;
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
    off_t offset = 0;
    const bool sent = fd >= 0 && ::sendfile(pair[0], fd, &offset, 1) >= 0;
    if (fd >= 0)
        ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
    return sent;
}

QByteArray archiveEntries(const QByteArray &zipPath)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), QString::fromUtf8(zipPath)});
    unzip.waitForFinished();
    return unzip.readAllStandardOutput();
}

QByteArray unzipped(const QString &zipPath, const QString &entry)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zipPath, entry});
    unzip.waitForFinished();
    return unzip.readAllStandardOutput();
}

// Every entry below the folder, folders and files, by their paths relative to it.
QStringList entriesBelow(const QString &folder)
{
    // Hidden and system entries are included and the list is sorted, so two snapshots of a folder
    // compare regardless of the order of iteration.
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(folder).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

bool isPrivateFolder(const QString &folder)
{
    // Exactly the owner's read, write and execute bits and nothing for group or others; any extra
    // bit fails the check.
    return QFileInfo(folder).isDir()
        && QFile::permissions(folder)
        == (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
            | QFile::WriteUser | QFile::ExeUser);
}

// An archive reply: the archive's own name, in a folder of the server's that only its user may
// enter, below the server's temporary folder.
bool isArchiveReply(const QByteArray &reply, const QString &tempFolder, const QString &baseName)
{
    // The reply is the archive's path as text. For baseName "docs" it must name a file
    // ".../docs_compressed.zip" lying below tempFolder plus '/', in a private folder.
    const QFileInfo archive(QString::fromUtf8(reply));
    return archive.fileName() == baseName + "_compressed.zip" && archive.isFile()
        && archive.filePath().startsWith(tempFolder + '/') && isPrivateFolder(archive.path());
}

// A raw peer from a loopback address of its choice: the server tells guessers apart by address.
class PeerAt
{
public:
    explicit PeerAt(const QString &source)
    {
        m_socket.bind(QHostAddress(source));
        m_socket.connectToHost(QHostAddress::LocalHost, ShareProtocol::ServerPort);
        m_socket.waitForConnected(3000);
    }

    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    // Reads until the server closes, or for timeoutMs.
    QByteArray readUntilClosed(int timeoutMs = 15000)
    {
        // Polls with a 1 ms event-loop turn so the in-process server can run. m_received keeps
        // growing, so each call returns everything received so far.
        QElapsedTimer timer;
        timer.start();
        while (m_socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
            m_received += m_socket.readAll();
            QTest::qWait(1);
        }
        m_received += m_socket.readAll();
        return m_received;
    }

    bool closedByServer() const { return m_socket.state() != QAbstractSocket::ConnectedState; }
    // Aborts at once instead of closing gracefully; the tests use it to free a waiting peer's
    // place.
    void close() { m_socket.abort(); }

    static QByteArray exchange(const QString &source, const QByteArray &request)
    {
        PeerAt peer(source);
        peer.send(request);
        return peer.readUntilClosed();
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// An upload header of exactly the given length, both line feeds included, whose target is
// folder/up.txt: the separators in between are the padding.
QByteArray uploadHeaderOfLength(const QString &folder, qsizetype length)
{
    // The padding is repeated '/' between the folder and "up.txt". "up.txt\nFILESIZE:3\n" is 18
    // bytes, so with a 30-byte start and a length of 60 there are 12 slashes.
    const QByteArray start = (SharePassword + "|UPLOAD|" + folder).toUtf8();
    const QByteArray end = "up.txt\nFILESIZE:3\n";
    return start + QByteArray(length - start.size() - end.size(), '/') + end;
}

const QByteArray InvalidPassword("ERROR: Invalid password.\n");

} // namespace

// Lets PeerHabit be a column type in the data tables.
Q_DECLARE_METATYPE(PeerHabit)

class TestFileSharingServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answersRequests_data();
    void answersRequests();
    void refusesEveryoneWithoutSharePassword();
    void answersFirstArrivalOfSplitRequest();
    void answersOnlyOnce();
    void waitsForUploadMarkerLinesWithoutAnswering();
    void resolvesRelativePathsAgainstWorkingDirectory();
    void appliesNewPasswordToOpenConnections();

    void streamsLargeFileExactly();
    void keepsMemoryFlatAndStaysResponsiveDuringSlowDownload();
    void closesEarlyWhenFileShrinks();
    void deliversWholeReplyWhateverPeerDoes_data();
    void deliversWholeReplyWhateverPeerDoes();
    void sendsSizeHeaderWithFirstBytes_data();
    void sendsSizeHeaderWithFirstBytes();

    void receivesUploads_data();
    void receivesUploads();
    void refusesUploads_data();
    void refusesUploads();
    void keepsTargetUntilUploadCompletes();
    void leavesNothingBehindWhenUploadIsCutShort_data();
    void leavesNothingBehindWhenUploadIsCutShort();
    void reportsUploadThatCannotBeWritten();
    void refusesUploadHeaderPastItsBound_data();
    void refusesUploadHeaderPastItsBound();
    void endsRequestsThatAreNotWholeInTime_data();
    void endsRequestsThatAreNotWholeInTime();

    void archivesTarget_data();
    void archivesTarget();
    void keepsTwoArchivesOfOneNameApart();
    void reportsFailedArchiving_data();
    void reportsFailedArchiving();
    void removesArchiverWorkWhenRunIsEnded();

    void slowsWrongPasswordsPerAddress_data();
    void slowsWrongPasswordsPerAddress();
    void boundsWhatOneAddressKeepsWaiting();
    void answersSlowedGuessesExactly();

    void reportsSecondServerThatCannotListen();
    void queuesManyPeersConnectingAtOnce();
    void closesConnectionsWhenDestroyed();
    void neverLogsPassword();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // m_dir holds the files that are served and uploaded; m_temp is the TMPDIR for archives. Both
    // live for the whole run.
    QTemporaryDir m_dir;
    QTemporaryDir m_temp;
    std::unique_ptr<FileSharingServer> m_server;
};

void TestFileSharingServer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_temp.isValid());
    // Archives land in the temporary directory: keep them in one this test owns.
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    // Installed once for the whole run, so every log line of the server goes to debugLines.
    qInstallMessageHandler(collectDebugLines);
}

void TestFileSharingServer::init()
{
    // A new server for each test. The port is fixed, so isListening also shows that the previous
    // server let it go.
    m_server = std::make_unique<FileSharingServer>();
    QVERIFY(m_server->isListening());
    m_server->setPassword(SharePassword);
    // The files are rewritten before each test because uploads may have replaced them.
    writeFile(path("hello.txt"), "Hello, tide.\n");
    writeFile(path("empty.txt"), QByteArray());
    QDir(m_dir.path()).mkpath("docs/inner");
    writeFile(path("docs/report.txt"), "report");
}

void TestFileSharingServer::cleanup()
{
    // The defaults are restored before the server goes, so a test that shortened them cannot
    // affect the next one.
    FileSharingServer::setArchiverTimeoutForTests(30000);
    FileSharingServer::setRequestTimeoutForTests(30000);
    FileSharingServer::setUploadStallTimeoutForTests(60000);
    FileSharingServer::setWrongPasswordDelaysForTests(250, 2000);
    m_server.reset();
    // Gives the event loop a turn to finish closing connections before the next init listens on
    // the same port.
    QTest::qWait(10);
}

void TestFileSharingServer::answersRequests_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("reply");

    const QString pw = SharePassword;
    QTest::newRow("root query needs no password")
        << "LIST|ROOT" << QByteArray("{\n    \"root\": \"/\"\n}\n");
    // %1 is filled with the data folder in answersRequests; each request goes out as one arrival.
    QTest::newRow("file request") << pw + "|%1/hello.txt"
                                  << QByteArray("FILESIZE:13\nHello, tide.\n");
    QTest::newRow("empty file") << pw + "|%1/empty.txt" << QByteArray("FILESIZE:0\n");
    QTest::newRow("file request with password UPLOAD is refused, not an upload")
        << "UPLOAD|%1/hello.txt" << QByteArray("ERROR: Invalid password.\n");
    QTest::newRow("file request with wrong password")
        << "guess|%1/hello.txt" << QByteArray("ERROR: Invalid password.\n");
    QTest::newRow("file request for a directory")
        << pw + "|%1/docs" << QByteArray("ERROR: Cannot open file for reading.\n");
    QTest::newRow("file request for a missing file")
        << pw + "|%1/nothing" << QByteArray("ERROR: Cannot open file for reading.\n");
    // "docs//inner/.." must list docs: entries are in name order, and a folder's size is filled in
    // at run time.
    QTest::newRow("listing") << "LIST|" + pw + "|%1/docs//inner/.."
                             << QByteArray("[\n    {\n        \"isDir\": true,\n        \"name\": "
                                           "\"inner\",\n        \"size\": \"%size\"\n    },\n    "
                                           "{\n        \"isDir\": false,\n        \"name\": "
                                           "\"report.txt\",\n        \"size\": \"6\"\n    }\n]\n");
    QTest::newRow("listing of a missing directory") << "LIST|" + pw
            + "|%1/none" << QByteArray("{\n    \"error\": \"Directory does not exist\"\n}\n");
    QTest::newRow("listing with wrong password")
        << "LIST|guess|%1" << QByteArray("ERROR: Invalid password.\n");
    QTest::newRow("listing with too few fields")
        << "LIST|%1" << QByteArray("ERROR: Invalid LIST format.\n");
    QTest::newRow("password LIST and path ROOT is the root query")
        << "LIST|ROOT" << QByteArray("{\n    \"root\": \"/\"\n}\n");
    QTest::newRow("archive with too few fields")
        << "ZIP|%1" << QByteArray("ERROR: Invalid ZIP format\n");
    QTest::newRow("archive with wrong password")
        << "ZIP|guess|%1/docs" << QByteArray("ERROR: Invalid password.\n");
    QTest::newRow("text without separator")
        << "hello" << QByteArray("ERROR: Unrecognized command.\n");
    // White space alone is no command.
    QTest::newRow("only white space") << " \n\t" << QByteArray("ERROR: Unrecognized command.\n");
}

void TestFileSharingServer::answersRequests()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, reply);
    // Folder sizes depend on the file system, so the expected listing takes the size QFileInfo
    // reports here.
    const QByteArray innerSize = QByteArray::number(QFileInfo(path("docs/inner")).size());
    reply.replace("%size", innerSize);

    QCOMPARE(RawPeer::exchange({request.arg(m_dir.path()).toUtf8()}), reply);
}

void TestFileSharingServer::refusesEveryoneWithoutSharePassword()
{
    // With the password cleared, requests with an empty password field are still refused for
    // files, listings and uploads, and only the root query answers.
    m_server->setPassword(QString());
    const QString file = path("hello.txt");
    QCOMPARE(RawPeer::exchange({("|" + file).toUtf8()}), QByteArray("ERROR: Invalid password.\n"));
    QCOMPARE(RawPeer::exchange({"LIST||/"}), QByteArray("ERROR: Invalid password.\n"));
    QCOMPARE(RawPeer::exchange({uploadRequest(path("new.txt"), "x", QString())}),
        QByteArray("ERROR: Invalid password.\n"));
    QVERIFY(!QFile::exists(path("new.txt")));
    QCOMPARE(RawPeer::exchange({"LIST|ROOT"}), QByteArray("{\n    \"root\": \"/\"\n}\n"));
}

void TestFileSharingServer::answersFirstArrivalOfSplitRequest()
{
    const QByteArray request = (SharePassword + "|" + path("hello.txt")).toUtf8();
    // The cut path names no file, so the reply is for the first part alone.
    QCOMPARE(RawPeer::exchange({request.left(request.size() - 4), request.right(4)}),
        QByteArray("ERROR: Cannot open file for reading.\n"));
}

void TestFileSharingServer::answersOnlyOnce()
{
    RawPeer peer;
    // The first arrival decides the one reply; the valid request after it is not answered.
    peer.send("no separator");
    peer.send(("|" + SharePassword + "|" + path("hello.txt")).toUtf8());
    QCOMPARE(peer.readUntilClosed(), QByteArray("ERROR: Unrecognized command.\n"));
}

void TestFileSharingServer::waitsForUploadMarkerLinesWithoutAnswering()
{
    RawPeer peer;
    // The line carries the upload marker, so the server waits for further header lines: no reply
    // within 300 ms and the connection stays open.
    peer.send("LIST|UPLOAD|/");
    QCOMPARE(peer.readUntilClosed(300), QByteArray());
    QVERIFY(!peer.closedByServer());
}

void TestFileSharingServer::resolvesRelativePathsAgainstWorkingDirectory()
{
    const QString previous = QDir::currentPath();
    // An empty listing path lists the working folder. The folder is restored before the checks so
    // that a failed check leaves it as it was.
    QVERIFY(QDir::setCurrent(m_dir.path()));
    const QByteArray file = RawPeer::exchange({(SharePassword + "|docs/report.txt").toUtf8()});
    const QByteArray listing = RawPeer::exchange({("LIST|" + SharePassword + "|").toUtf8()});
    QDir::setCurrent(previous);

    QCOMPARE(file, QByteArray("FILESIZE:6\nreport"));
    QVERIFY(listing.contains("\"name\": \"hello.txt\""));
}

void TestFileSharingServer::appliesNewPasswordToOpenConnections()
{
    RawPeer peer;
    QVERIFY(peer.isConnected());
    // Lets the server accept the connection before the password changes, so the new password
    // applies to a connection that is already open.
    QTest::qWait(50);
    m_server->setPassword(QStringLiteral("changed"));
    peer.send(("changed|" + path("hello.txt")).toUtf8());
    QCOMPARE(peer.readUntilClosed(), QByteArray("FILESIZE:13\nHello, tide.\n"));
}

void TestFileSharingServer::streamsLargeFileExactly()
{
    // 24 MiB plus 7 bytes: the reply must be the header and exactly these bytes, with nothing
    // after them.
    const QByteArray content = randomBytes(24 * 1024 * 1024 + 7);
    writeFile(path("large.bin"), content);
    const QByteArray reply =
        RawPeer::exchange({(SharePassword + "|" + path("large.bin")).toUtf8()});
    const QByteArray header = ShareProtocol::sizeHeader(content.size());
    QVERIFY(reply.startsWith(header));
    QCOMPARE(reply.size(), header.size() + content.size());
    QVERIFY(reply.mid(header.size()) == content);
}

void TestFileSharingServer::keepsMemoryFlatAndStaysResponsiveDuringSlowDownload()
{
    constexpr qint64 FileSize = 256LL * 1024 * 1024;
    {
        QFile file(path("big.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // resize makes a sparse file, so 256 MiB exist on disk without being written.
        QVERIFY(file.resize(FileSize));
    }
    const qint64 before = ResidentMemory::statusKiB("VmRSS:");

    QTcpSocket reader;
    reader.connectToHost(QHostAddress::LocalHost, ShareProtocol::ServerPort);
    QVERIFY(reader.waitForConnected(3000));
    // A 64 KiB read buffer that nobody reads keeps the reader stalled while memory is measured.
    reader.setReadBufferSize(64 * 1024);
    reader.write((SharePassword + "|" + path("big.bin")).toUtf8());
    QTest::qWait(500);

    // A stalled reader must neither pull the file into memory nor hold up other peers.
    QCOMPARE(RawPeer::exchange({"LIST|ROOT"}), QByteArray("{\n    \"root\": \"/\"\n}\n"));
    const qint64 growthKiB = ResidentMemory::statusKiB("VmRSS:") - before;
    // Resident memory may grow by less than 64 MiB while a 256 MiB reply is pending.
    QVERIFY2(growthKiB < 64 * 1024, qPrintable(QString("grew by %1 KiB").arg(growthKiB)));

    reader.setReadBufferSize(0);
    qint64 received = 0;
    QByteArray head;
    // Keeps reading after the server has closed while bytes remain buffered.
    while (reader.state() == QAbstractSocket::ConnectedState || reader.bytesAvailable() > 0) {
        const QByteArray chunk = reader.readAll();
        // Only the first bytes are kept for the header check; the rest are counted.
        if (head.size() < 32)
            head += chunk.left(32);
        received += chunk.size();
        if (chunk.isEmpty())
            QTest::qWait(1);
    }
    const QByteArray header = ShareProtocol::sizeHeader(FileSize);
    QVERIFY(head.startsWith(header));
    QCOMPARE(received, header.size() + FileSize);
}

void TestFileSharingServer::closesEarlyWhenFileShrinks()
{
    constexpr qint64 FileSize = 64LL * 1024 * 1024;
    {
        QFile file(path("shrinking.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(FileSize));
    }
    QTcpSocket reader;
    reader.connectToHost(QHostAddress::LocalHost, ShareProtocol::ServerPort);
    QVERIFY(reader.waitForConnected(3000));
    reader.setReadBufferSize(64 * 1024);
    reader.write((SharePassword + "|" + path("shrinking.bin")).toUtf8());
    QTest::qWait(200);
    // The file shrinks from 64 MiB to 1 KiB after the header is out, while the reader is still
    // stalled.
    QVERIFY(QFile::resize(path("shrinking.bin"), 1024));

    reader.setReadBufferSize(0);
    QByteArray reply;
    while (reader.state() == QAbstractSocket::ConnectedState) {
        reply += reader.readAll();
        QTest::qWait(1);
    }
    reply += reader.readAll();
    QVERIFY(reply.startsWith(ShareProtocol::sizeHeader(FileSize)));
    // The header still announces the old size, but the server ends the connection short of it.
    QVERIFY2(reply.size() < FileSize, "the reply must stay short of the announced size");
}

void TestFileSharingServer::deliversWholeReplyWhateverPeerDoes_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<PeerHabit>("habit");
    QTest::addColumn<QByteArray>("reply");

    const QString pw = SharePassword;
    // The file is written again in the test function, so both calls to randomBytes must yield the
    // same 4 MiB.
    const QByteArray large = randomBytes(4 * 1024 * 1024);
    const QByteArray largeReply = "FILESIZE:" + QByteArray::number(large.size()) + '\n' + large;
    QTest::newRow("small file to a peer that half-closes") << pw
            + "|%1/hello.txt" << PeerHabit::HalfCloses << QByteArray("FILESIZE:13\nHello, tide.\n");
    QTest::newRow("file eight times the old write bound to a peer that half-closes")
        << pw + "|%1/large.bin" << PeerHabit::HalfCloses << largeReply;
    QTest::newRow("listing to a peer that half-closes")
        << "LIST|" + pw + "|%1/docs" << PeerHabit::HalfCloses
        << QByteArray("[\n    {\n        \"isDir\": true,\n        \"name\": \"inner\",\n        "
                      "\"size\": \"%size\"\n    },\n    {\n        \"isDir\": false,\n        "
                      "\"name\": \"report.txt\",\n        \"size\": \"6\"\n    }\n]\n");
    QTest::newRow("error to a peer that half-closes")
        << "guess|%1/hello.txt" << PeerHabit::HalfCloses
        << QByteArray("ERROR: Invalid password.\n");
    // A peer that sends all the time must still get the whole reply and an orderly close, not a
    // reset.
    QTest::newRow("large file to a peer that keeps sending, closed without a reset")
        << pw + "|%1/large.bin" << PeerHabit::KeepsSending << largeReply;
}

void TestFileSharingServer::deliversWholeReplyWhateverPeerDoes()
{
    QFETCH(QString, request);
    QFETCH(PeerHabit, habit);
    QFETCH(QByteArray, reply);
    reply.replace("%size", QByteArray::number(QFileInfo(path("docs/inner")).size()));
    writeFile(path("large.bin"), randomBytes(4 * 1024 * 1024));

    const PlainExchange exchange = exchangeOnPlainSocket(request.arg(m_dir.path()).toUtf8(), habit);
    // Sizes are compared first so a mismatch shows in numbers instead of megabytes.
    QCOMPARE(exchange.reply.size(), reply.size());
    QVERIFY(exchange.reply == reply);
    QVERIFY(!exchange.reset);
}

void TestFileSharingServer::sendsSizeHeaderWithFirstBytes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("sentByKernel");

    QTest::newRow("file that the kernel sends by itself") << path("hello.txt") << true;
    // Where the kernel has this file, it sends none of its bytes by itself: they are copied.
    QTest::newRow("file that the kernel will not send by itself") << "/proc/config.gz" << false;
}

// A size header alone in a segment of its own would cost the peer a round trip.
void TestFileSharingServer::sendsSizeHeaderWithFirstBytes()
{
    QFETCH(QString, file);
    QFETCH(bool, sentByKernel);
    QFile source(file);
    // Skipped where the file is absent or cannot be read.
    if (!source.open(QIODevice::ReadOnly))
        QSKIP("this kernel has no such file");
    // The row applies only where the sendfile probe agrees with its column.
    if (kernelSendsByItself(file) != sentByKernel)
        QSKIP("this kernel sends files of this kind otherwise");
    const QByteArray content = source.readAll();

    const PlainExchange exchange =
        exchangeOnPlainSocket((SharePassword + "|" + file).toUtf8(), PeerHabit::HalfCloses);
    QVERIFY(exchange.reply == ShareProtocol::sizeHeader(content.size()) + content);
    // Header and content arrive in one TCP segment, whether the kernel sends the file or its bytes
    // are copied.
    QCOMPARE(exchange.dataSegments, 1u);
}

void TestFileSharingServer::receivesUploads_data()
{
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<QByteArray>("stored");

    const QString target = "%1/up.txt";
    const QByteArray header = (SharePassword + "|UPLOAD|" + target).toUtf8();
    QTest::newRow("whole upload in one arrival")
        << QList<QByteArray> {header + "\nFILESIZE:5\nhello"} << QByteArray("hello");
    QTest::newRow("header line alone first")
        << QList<QByteArray> {header + "\n", "FILESIZE:5\nhello"} << QByteArray("hello");
    QTest::newRow("content over several arrivals") << QList<QByteArray> {header + "\nFILESIZE:10\n",
        "01234", "56789"} << QByteArray("0123456789");
    // Five bytes past the announced ten are not written.
    QTest::newRow("content beyond the announced size is dropped") << QList<QByteArray> {
        header + "\nFILESIZE:10\n0123456789ABCDE"} << QByteArray("0123456789");
    QTest::newRow("upload of an empty file creates it")
        << QList<QByteArray> {header + "\nFILESIZE:0\n"} << QByteArray();
    // A fourth field after the target is ignored.
    QTest::newRow("fourth header field is ignored")
        << QList<QByteArray> {header + "|ignored\nFILESIZE:3\nabc"} << QByteArray("abc");
    QTest::newRow("header lines may end in CRLF")
        << QList<QByteArray> {header + "\r\nFILESIZE:3\r\nabc"} << QByteArray("abc");
    // The explicit length keeps the NUL; the content also holds '|', line feeds and a 0xff byte.
    const QByteArray binary("\n\0|\n\xff\n", 6);
    QTest::newRow("binary content with line feeds")
        << QList<QByteArray> {header + "\nFILESIZE:6\n" + binary} << binary;
}

void TestFileSharingServer::receivesUploads()
{
    QFETCH(QList<QByteArray>, arrivals);
    for (QByteArray &arrival : arrivals)
        arrival.replace("%1", QFile::encodeName(m_dir.path()));
    // The old content is longer than every new one, so any tail left from it would show.
    writeFile(path("up.txt"), "previous content that is longer");

    RawPeer peer;
    for (const QByteArray &arrival : arrivals)
        peer.send(arrival);
    // A finished upload gets no reply, only a close.
    QCOMPARE(peer.readUntilClosed(), QByteArray());
    QVERIFY(peer.closedByServer());
    QTEST(readFile(path("up.txt")), "stored");
    // Nothing named up.txt*, hidden files included, may remain beside the target.
    QCOMPARE(QDir(m_dir.path()).entryList({"up.txt*"}, QDir::Files | QDir::Hidden),
        QStringList {"up.txt"});
}

void TestFileSharingServer::refusesUploads_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray pw = SharePassword.toUtf8();
    QTest::newRow("wrong password") << QByteArray("guess|UPLOAD|%1/new.txt\nFILESIZE:1\nx")
                                    << "new.txt" << QByteArray("ERROR: Invalid password.\n");
    // The password is checked before the size line.
    QTest::newRow("wrong password is tested before a bad size")
        << QByteArray("guess|UPLOAD|%1/new.txt\nSIZE:x\n") << "new.txt"
        << QByteArray("ERROR: Invalid password.\n");
    QTest::newRow("negative size touches no file")
        << pw + "|UPLOAD|%1/new.txt\nFILESIZE:-4\n"
        << "new.txt" << QByteArray("ERROR: Invalid file size.\n");
    QTest::newRow("letter in the size") << pw + "|UPLOAD|%1/new.txt\nFILESIZE:1a\nx"
                                        << "new.txt" << QByteArray("ERROR: Invalid file size.\n");
    QTest::newRow("size line without prefix")
        << pw + "|UPLOAD|%1/new.txt\nSIZE:1\nx"
        << "new.txt" << QByteArray("ERROR: Missing FILESIZE.\n");
    // The second field must be UPLOAD exactly; a later UPLOAD field does not count.
    QTest::newRow("second field not UPLOAD")
        << pw + "|UPLOADS|%1/new.txt|UPLOAD|\nFILESIZE:1\nx"
        << "new.txt" << QByteArray("ERROR: Invalid upload header\n");
    // A header of MaxUploadHeaderSize slashes with no line feed is refused.
    QTest::newRow("header that never ends")
        << pw + "|UPLOAD|%1/new.txt" + QByteArray(ShareProtocol::MaxUploadHeaderSize, '/')
        << "new.txt" << QByteArray("ERROR: Invalid upload header\n");
    // The target column names the path that must not exist afterwards: here the missing parent
    // folder.
    QTest::newRow("missing parent directory creates nothing")
        << pw + "|UPLOAD|%1/nowhere/new.txt\nFILESIZE:1\nx"
        << "nowhere" << QByteArray("ERROR: Cannot open file for writing.\n");
    QTest::newRow("directory as target")
        << pw + "|UPLOAD|%1/docs\nFILESIZE:1\nx"
        << "docs/x" << QByteArray("ERROR: Cannot open file for writing.\n");
}

void TestFileSharingServer::refusesUploads()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, target);
    request.replace("%1", QFile::encodeName(m_dir.path()));
    QTEST(RawPeer::exchange({request}), "reply");
    // No row may create its target.
    QVERIFY(!QFileInfo::exists(path(target)));
}

void TestFileSharingServer::keepsTargetUntilUploadCompletes()
{
    writeFile(path("doc.txt"), "old");
    RawPeer peer;
    // chopped(4) holds back "tent", so the upload is incomplete and the target must keep its old
    // content.
    peer.send(uploadRequest(path("doc.txt"), "new content").chopped(4));
    QCOMPARE(readFile(path("doc.txt")), QByteArray("old"));
    peer.send("tent");
    peer.readUntilClosed();
    QCOMPARE(readFile(path("doc.txt")), QByteArray("new content"));
}

void TestFileSharingServer::leavesNothingBehindWhenUploadIsCutShort_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("existing target stays as it was") << true;
    QTest::newRow("missing target is not created") << false;
}

void TestFileSharingServer::leavesNothingBehindWhenUploadIsCutShort()
{
    QFETCH(bool, targetExists);
    // A folder of its own, so the listing shows only what this upload leaves.
    QTemporaryDir dir;
    const QString target = dir.filePath("cut.txt");
    if (targetExists)
        writeFile(target, "keep me");

    RawPeer peer;
    // Three body bytes short, then an abort: the upload never completes.
    peer.send(uploadRequest(target, "0123456789").chopped(3));
    peer.close();
    QTest::qWait(100);

    // After a moment only what existed before may be there.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        targetExists ? QStringList {"cut.txt"} : QStringList {});
    if (targetExists)
        QCOMPARE(readFile(target), QByteArray("keep me"));
}

void TestFileSharingServer::reportsUploadThatCannotBeWritten()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("full.txt");
    writeFile(target, "keep me");

    // A file size limit stands in for a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limit = previous;
    // 64 KiB as the file size limit, against a 256 KiB upload.
    limit.rlim_cur = 64 * 1024;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const QByteArray reply = RawPeer::exchange({uploadRequest(target, randomBytes(256 * 1024))});
    ::setrlimit(RLIMIT_FSIZE, &previous);

    QCOMPARE(reply, QByteArray("ERROR: Cannot open file for writing.\n"));
    QCOMPARE(readFile(target), QByteArray("keep me"));
    // The target keeps its old content and no other file is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"full.txt"});
}

void TestFileSharingServer::refusesUploadHeaderPastItsBound_data()
{
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("stored");

    const QByteArray start = (SharePassword + "|UPLOAD|" + path("up.txt")).toUtf8();
    const qsizetype bound = ShareProtocol::MaxUploadHeaderSize;
    const QByteArray refused("ERROR: Invalid upload header\n");
    QTest::newRow("header without an end in one arrival")
        << QList<QByteArray> {start + QByteArray(bound, '/')} << refused << QByteArray("previous");
    QList<QByteArray> pieces {start};
    // Sends 1 KiB pieces until the total is past the bound, so the bound is crossed across
    // arrivals.
    for (qsizetype sent = start.size(); sent <= bound; sent += 1024)
        pieces << QByteArray(1024, '/');
    QTest::newRow("header without an end in pieces of a KiB")
        << pieces << refused << QByteArray("previous");
    // The first line ends, but the size line grows past the bound.
    QTest::newRow("size line that never ends")
        << QList<QByteArray> {start + "\nFILESIZE:" + QByteArray(bound, '1')} << refused
        << QByteArray("previous");
    // One byte past the bound is refused, while a header at exactly the bound is stored.
    QTest::newRow("whole header one byte past the bound")
        << QList<QByteArray> {uploadHeaderOfLength(m_dir.path(), bound + 1) + "abc"} << refused
        << QByteArray("previous");
    QTest::newRow("whole header at the bound is accepted")
        << QList<QByteArray> {uploadHeaderOfLength(m_dir.path(), bound) + "abc"} << QByteArray()
        << QByteArray("abc");
}

// A peer cannot make the server hold more than a few KiB for a header that has not ended.
void TestFileSharingServer::refusesUploadHeaderPastItsBound()
{
    QFETCH(QList<QByteArray>, arrivals);
    writeFile(path("up.txt"), "previous");

    RawPeer peer;
    // std::as_const keeps the range loop from detaching the list.
    for (const QByteArray &arrival : std::as_const(arrivals))
        peer.send(arrival);
    QTEST(peer.readUntilClosed(), "reply");
    QVERIFY(peer.closedByServer());
    QTEST(readFile(path("up.txt")), "stored");
}

void TestFileSharingServer::endsRequestsThatAreNotWholeInTime_data()
{
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<QByteArray>("stored");

    const QByteArray header = (SharePassword + "|UPLOAD|" + path("up.txt")).toUtf8();
    QTest::newRow("connection that sends nothing is closed")
        << QList<QByteArray> {} << QByteArray("previous");
    QTest::newRow("upload header without its line feeds is closed")
        << QList<QByteArray> {header} << QByteArray("previous");
    QTest::newRow("upload header cut after its first line is closed")
        << QList<QByteArray> {header + "\n"} << QByteArray("previous");
    // The marker comes first: bytes without it would be taken for a request of their own.
    QList<QByteArray> trickle {header + "\n"};
    // 22 one-byte arrivals after the first line; the row expects the close at the limit all the
    // same.
    for (const char byte : QByteArray("FILESIZE:1234567890123"))
        trickle << QByteArray(1, byte);
    QTest::newRow("header trickling in is closed at the limit all the same")
        << trickle << QByteArray("previous");
    // Five of ten bytes and then silence: the stall limit cuts the upload and the target keeps
    // "previous".
    QTest::newRow("upload that stalls is cut, and its target keeps its content")
        << QList<QByteArray> {header + "\nFILESIZE:10\n01234"} << QByteArray("previous");
    QList<QByteArray> steady {header + "\nFILESIZE:15\n"};
    for (const char byte : QByteArray("0123456789abcde"))
        steady << QByteArray(1, byte);
    QTest::newRow("upload whose bytes keep coming lands however long it takes")
        << steady << QByteArray("0123456789abcde");
}

// The limits are shortened here: each row runs past them, but its arrivals come far more often.
void TestFileSharingServer::endsRequestsThatAreNotWholeInTime()
{
    QFETCH(QList<QByteArray>, arrivals);
    // Both limits at 800 ms; cleanup restores them.
    FileSharingServer::setRequestTimeoutForTests(800);
    FileSharingServer::setUploadStallTimeoutForTests(800);
    writeFile(path("up.txt"), "previous");

    RawPeer peer;
    QVERIFY(peer.isConnected());
    for (const QByteArray &arrival : std::as_const(arrivals))
        peer.send(arrival);
    // Each row is expected to end with a close and no reply within 10 s.
    QCOMPARE(peer.readUntilClosed(10000), QByteArray());
    QVERIFY(peer.closedByServer());
    QTEST(readFile(path("up.txt")), "stored");
    QCOMPARE(QDir(m_dir.path()).entryList({"up.txt*"}, QDir::Files | QDir::Hidden),
        QStringList {"up.txt"});
}

void TestFileSharingServer::archivesTarget_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("baseName");
    QTest::addColumn<QStringList>("entries");

    // The entries are names as unzip -Z1 lists them, with folders ending in '/'.
    QTest::newRow("directory with everything below it")
        << "docs"
        << "docs" << QStringList {"docs/", "docs/inner/", "docs/report.txt"};
    QTest::newRow("single file") << "hello.txt"
                                 << "hello.txt" << QStringList {"hello.txt"};
    // A name that begins with a dash must be archived as a path, not read as an option.
    QTest::newRow("name beginning with a dash") << "-r"
                                                << "-r" << QStringList {"-r/", "-r/x"};
    QTest::newRow("name that zip would read as standard input") << "-"
                                                                << "-" << QStringList {"-/", "-/y"};
    // The part after '|' is ignored: only the first path is archived.
    QTest::newRow("only the first path is archived") << "hello.txt|%1/docs"
                                                     << "hello.txt" << QStringList {"hello.txt"};
}

void TestFileSharingServer::archivesTarget()
{
    QFETCH(QString, target);
    QFETCH(QString, baseName);
    QFETCH(QStringList, entries);
    // The dash-named folders are made for every row; only their own rows request them.
    QDir(m_dir.path()).mkdir("-r");
    writeFile(path("-r/x"), "x");
    QDir(m_dir.path()).mkdir("-");
    writeFile(path("-/y"), "y");

    // The %1 in the last row becomes the data folder through the arg call below.
    const QString request = "ZIP|" + SharePassword + "|" + m_dir.path() + "/" + target;
    const QByteArray reply = RawPeer::exchange({request.arg(m_dir.path()).toUtf8()});

    QVERIFY2(isArchiveReply(reply, m_temp.path(), baseName), reply.constData());
    QStringList listed = QString::fromUtf8(archiveEntries(reply)).split('\n', Qt::SkipEmptyParts);
    listed.sort();
    QCOMPARE(listed, entries);
}

// A user compressed a/docs and, before fetching it, another peer asked for b/docs: each gets its
// own archive. Nothing of the server's stays in the temporary folder once it has stopped.
void TestFileSharingServer::keepsTwoArchivesOfOneNameApart()
{
    // The snapshot of the temporary folder is taken with no server running, and it is compared
    // after this server is destroyed.
    m_server.reset();
    const QStringList before = entriesBelow(m_temp.path());
    m_server = std::make_unique<FileSharingServer>();
    m_server->setPassword(SharePassword);
    QDir(m_dir.path()).mkpath("a/docs");
    QDir(m_dir.path()).mkpath("b/docs");
    writeFile(path("a/docs/alice.txt"), "alice");
    writeFile(path("b/docs/bob.txt"), "bob");

    RawPeer first;
    RawPeer second;
    first.send(("ZIP|" + SharePassword + "|" + path("a/docs")).toUtf8());
    second.send(("ZIP|" + SharePassword + "|" + path("b/docs")).toUtf8());
    const QByteArray firstArchive = first.readUntilClosed();
    const QByteArray secondArchive = second.readUntilClosed();
    QVERIFY2(isArchiveReply(firstArchive, m_temp.path(), "docs"), firstArchive.constData());
    QVERIFY2(isArchiveReply(secondArchive, m_temp.path(), "docs"), secondArchive.constData());
    // Both archives are named docs_compressed.zip, so they must lie in different folders.
    QVERIFY(firstArchive != secondArchive);

    const struct
    {
        QByteArray archive;
        QString entry;
        QByteArray content;
    } fetches[] = {
        {firstArchive, "docs/alice.txt", "alice"}, {secondArchive, "docs/bob.txt", "bob"}};
    for (const auto &fetch : fetches) {
        // Each archive is fetched with a file request, as a client would fetch it.
        const QByteArray reply = RawPeer::exchange({SharePassword.toUtf8() + "|" + fetch.archive});
        const qsizetype headerEnd = reply.indexOf('\n') + 1;
        // The header must announce exactly the bytes that follow it.
        QCOMPARE(reply.left(headerEnd), ShareProtocol::sizeHeader(reply.size() - headerEnd));
        const QString fetched = path("fetched.zip");
        writeFile(fetched, reply.mid(headerEnd));
        QCOMPARE(archiveEntries(fetched.toUtf8()), "docs/\n" + fetch.entry.toUtf8() + "\n");
        QCOMPARE(unzipped(fetched, fetch.entry), fetch.content);
    }

    m_server.reset();
    QCOMPARE(entriesBelow(m_temp.path()), before);
}

void TestFileSharingServer::reportsFailedArchiving_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("withoutArchiver");

    QTest::newRow("missing target") << "missing" << false;
    QTest::newRow("root of the file system") << "/" << false;
    QTest::newRow("archiver not installed") << "docs" << true;
}

void TestFileSharingServer::reportsFailedArchiving()
{
    QFETCH(QString, target);
    QFETCH(bool, withoutArchiver);
    const QString fullTarget = target.startsWith('/') ? target : path(target);
    // The file-system root is archived under the base name "archive".
    const QString baseName = target == "/" ? "archive" : target;
    // A stale archive of the same name must not pass for the result of this run.
    writeFile(QDir(m_temp.path()).filePath(baseName + "_compressed.zip"), "stale");

    const QByteArray searchPath = qgetenv("PATH");
    // PATH points at the test's temporary folder, where no archiver is found; it is restored right
    // after the exchange.
    if (withoutArchiver)
        qputenv("PATH", QFile::encodeName(m_temp.path()));
    const QByteArray reply =
        RawPeer::exchange({("ZIP|" + SharePassword + "|" + fullTarget).toUtf8()});
    qputenv("PATH", searchPath);

    QCOMPARE(reply, QByteArray("ERROR: Compression failed\n"));
}

void TestFileSharingServer::removesArchiverWorkWhenRunIsEnded()
{
    // zip takes many seconds over a large sparse file: the short wait ends it midway.
    QVERIFY(QDir(m_dir.path()).mkdir("huge"));
    QFile zeros(path("huge/zeros.bin"));
    QVERIFY(zeros.open(QIODevice::WriteOnly));
    // A 16 GiB sparse file takes zip far longer than the 500 ms allowed below.
    QVERIFY(zeros.resize(16LL * 1024 * 1024 * 1024));
    zeros.close();
    const QStringList before = entriesBelow(m_temp.path());

    FileSharingServer::setArchiverTimeoutForTests(500);
    const QByteArray reply =
        RawPeer::exchange({("ZIP|" + SharePassword + "|" + path("huge")).toUtf8()});
    QCOMPARE(reply, QByteArray("ERROR: Compression failed\n"));
    // The killed run must leave nothing behind in the temporary folder.
    QCOMPARE(entriesBelow(m_temp.path()), before);

    // A run that finishes leaves its archive, in its folder, and nothing else.
    FileSharingServer::setArchiverTimeoutForTests(30000);
    // Without the large file the second run finishes within the restored limit.
    QVERIFY(QFile::remove(path("huge/zeros.bin")));
    const QByteArray archive =
        RawPeer::exchange({("ZIP|" + SharePassword + "|" + path("huge")).toUtf8()});
    QVERIFY2(isArchiveReply(archive, m_temp.path(), "huge"), archive.constData());
    const QDir temp(m_temp.path());
    QStringList expected = before;
    // A finished run adds its private folder and the archive in it to the snapshot.
    expected << temp.relativeFilePath(QFileInfo(QString::fromUtf8(archive)).path())
             << temp.relativeFilePath(QString::fromUtf8(archive));
    expected.sort();
    QCOMPARE(entriesBelow(m_temp.path()), expected);
}

void TestFileSharingServer::slowsWrongPasswordsPerAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("answered");

    const QByteArray file = (SharePassword + "|" + path("hello.txt")).toUtf8();
    const QByteArray upload = uploadRequest(path("new.txt"), "x");
    const QByteArray wrongUpload = uploadRequest(path("new.txt"), "x", "guess");
    const QByteArray fileReply("FILESIZE:13\nHello, tide.\n");
    QTest::newRow("second address with the right password is answered at once")
        << "127.0.0.2" << file << fileReply << true;
    QTest::newRow("second address with a wrong password is answered at once")
        << "127.0.0.2" << QByteArray("guess|/etc/hostname") << InvalidPassword << true;
    QTest::newRow("second address's wrong upload header is answered at once")
        << "127.0.0.2" << wrongUpload << InvalidPassword << true;
    QTest::newRow("root query of the guessing address needs no password, and no turn")
        << "127.0.0.1" << QByteArray("LIST|ROOT") << QByteArray("{\n    \"root\": \"/\"\n}\n")
        << true;
    // Else the time of a reply would tell whether the password was right.
    QTest::newRow("guessing address waits its turn even with the right password")
        << "127.0.0.1" << file << QByteArray() << false;
    QTest::newRow("guessing address waits its turn with an upload too")
        << "127.0.0.1" << upload << QByteArray() << false;
}

// The replies held back here would come only after a minute: what is answered is answered
// without waiting for them.
void TestFileSharingServer::slowsWrongPasswordsPerAddress()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, request);
    QFETCH(bool, answered);
    // Held replies would come only after a minute, so within the test they stay unanswered.
    FileSharingServer::setWrongPasswordDelaysForTests(60000, 60000);
    debugLines.clear();

    // Five wrong guesses are answered at once; the held guess after them waits.
    for (int guess = 0; guess < 5; ++guess)
        QCOMPARE(PeerAt::exchange("127.0.0.1", "guess|/etc/hostname"), InvalidPassword);
    PeerAt held("127.0.0.1");
    held.send("guess|/etc/hostname");

    PeerAt follower(address);
    follower.send(request);
    // Unanswered rows are given 500 ms and must still be open after that.
    QTEST(follower.readUntilClosed(answered ? 15000 : 500), "reply");
    QCOMPARE(follower.closedByServer(), answered);
    QCOMPARE(held.readUntilClosed(100), QByteArray());
    QVERIFY(!held.closedByServer());
    // The held upload must not have been written.
    QVERIFY(!QFile::exists(path("new.txt")));
    // The slowing of an address is logged once, however many guesses follow.
    QCOMPARE(debugLines.count("Slowing wrong passwords from: \"127.0.0.1\""), 1);
}

// Guesses from one address on many connections at once do not pile up in the server: past a few,
// they end unanswered; a peer that leaves frees its place.
void TestFileSharingServer::boundsWhatOneAddressKeepsWaiting()
{
    FileSharingServer::setWrongPasswordDelaysForTests(60000, 60000);
    for (int guess = 0; guess < 5; ++guess)
        QCOMPARE(PeerAt::exchange("127.0.0.1", "guess|/etc/hostname"), InvalidPassword);

    std::vector<std::unique_ptr<PeerAt>> guesses;
    for (int i = 0; i < 40; ++i) {
        guesses.push_back(std::make_unique<PeerAt>("127.0.0.1"));
        guesses.back()->send("guess|/etc/hostname");
    }
    // Another address still gets its refusal at once while 40 guesses wait.
    QCOMPARE(PeerAt::exchange("127.0.0.2", "guess|/etc/hostname"), InvalidPassword);
    int waiting = 0;
    for (auto &guess : guesses) {
        // The first peer waits 300 ms; by then the others have had as long, so 20 ms each is
        // enough.
        QCOMPARE(guess->readUntilClosed(guess == guesses.front() ? 300 : 20), QByteArray());
        waiting += !guess->closedByServer();
    }
    // Between one and ten of the 40 guesses may still wait; the rest must have been closed
    // unanswered.
    QVERIFY2(waiting >= 1 && waiting <= 10, qPrintable(QString("%1 kept waiting").arg(waiting)));

    // Aborting every peer frees their places.
    for (auto &guess : guesses)
        guess->close();
    QTest::qWait(100);
    std::vector<std::unique_ptr<PeerAt>> later;
    for (int i = 0; i < 4; ++i) {
        later.push_back(std::make_unique<PeerAt>("127.0.0.1"));
        later.back()->send("guess|/etc/hostname");
    }
    for (auto &guess : later) {
        QCOMPARE(guess->readUntilClosed(guess == later.front() ? 300 : 20), QByteArray());
        // All four new guesses must be kept waiting, none closed.
        QVERIFY(!guess->closedByServer());
    }
}

// Slowed replies are the protocol's own, and a right password still gets its answer in turn.
void TestFileSharingServer::answersSlowedGuessesExactly()
{
    // With delays of 50 and 100 ms, slowed replies come quickly enough to be checked.
    FileSharingServer::setWrongPasswordDelaysForTests(50, 100);
    for (int guess = 0; guess < 9; ++guess)
        QCOMPARE(PeerAt::exchange("127.0.0.1", "LIST|guess|/"), InvalidPassword);
    // A slowed wrong upload is still refused with the protocol's text, and no file is written.
    QCOMPARE(PeerAt::exchange("127.0.0.1", uploadRequest(path("new.txt"), "x", "guess")),
        InvalidPassword);
    QVERIFY(!QFile::exists(path("new.txt")));
    // The right password is answered in turn: the upload is stored, and the file request gets its
    // whole reply.
    QCOMPARE(PeerAt::exchange("127.0.0.1", uploadRequest(path("new.txt"), "x")), QByteArray());
    QCOMPARE(readFile(path("new.txt")), QByteArray("x"));
    QCOMPARE(PeerAt::exchange("127.0.0.1", (SharePassword + "|" + path("hello.txt")).toUtf8()),
        QByteArray("FILESIZE:13\nHello, tide.\n"));
}

void TestFileSharingServer::reportsSecondServerThatCannotListen()
{
    debugLines.clear();
    // A second server on the same fixed port must report that it cannot listen and log why.
    FileSharingServer second;
    QVERIFY(!second.isListening());
    QVERIFY(!second.errorString().isEmpty());
    QVERIFY(debugLines.last().startsWith("Server could not start:"));
    // The first one still answers.
    QCOMPARE(RawPeer::exchange({"LIST|ROOT"}), QByteArray("{\n    \"root\": \"/\"\n}\n"));
}

void TestFileSharingServer::queuesManyPeersConnectingAtOnce()
{
    // While the server is busy (here: no event loop runs at all), the kernel's queue of
    // handshakes must hold a crowd of peers instead of dropping them.
    constexpr int Peers = 200;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ShareProtocol::ServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> peers;
    // Nonblocking connects made while no Qt event loop runs, so only the kernel's queue can take
    // the handshakes.
    for (int i = 0; i < Peers; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        QVERIFY(fd >= 0);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        peers.push_back({fd, POLLOUT, 0});
    }
    // Handshakes complete in the kernel; give stragglers up to a second.
    int connected = 0;
    QElapsedTimer timer;
    timer.start();
    while (connected < Peers && timer.elapsed() < 1000) {
        ::poll(peers.data(), peers.size(), 50);
        // Counted again in each round: a socket counts once it is writable with no pending error.
        connected = 0;
        for (const pollfd &peer : peers) {
            int error = -1;
            socklen_t length = sizeof error;
            ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            connected += (peer.revents & POLLOUT) && error == 0;
        }
    }
    // The sockets are closed before the comparison, so a failed check leaves no open descriptors
    // behind.
    for (const pollfd &peer : peers)
        ::close(peer.fd);
    QCOMPARE(connected, Peers);
}

void TestFileSharingServer::closesConnectionsWhenDestroyed()
{
    RawPeer waitingUpload;
    // An upload missing its last five bytes and an idle connection are open when the server goes.
    waitingUpload.send(uploadRequest(path("partial.txt"), "0123456789").chopped(5));
    RawPeer idle;
    QVERIFY(idle.isConnected());
    QTest::qWait(50);

    m_server.reset();
    QTest::qWait(50);

    QCOMPARE(waitingUpload.readUntilClosed(2000), QByteArray());
    QVERIFY(waitingUpload.closedByServer());
    idle.readUntilClosed(2000);
    QVERIFY(idle.closedByServer());
    // The cut upload leaves no file, and nothing accepts new connections any more.
    QVERIFY(!QFile::exists(path("partial.txt")));
    QVERIFY(!RawPeer().isConnected());
}

void TestFileSharingServer::neverLogsPassword()
{
    debugLines.clear();
    const QByteArray pw = SharePassword.toUtf8();
    RawPeer::exchange({"LIST|" + pw + "|" + QFile::encodeName(path("docs"))});
    RawPeer::exchange({pw + "|" + QFile::encodeName(path("hello.txt"))});
    RawPeer::exchange({"ZIP|" + pw + "|" + QFile::encodeName(path("docs"))});
    RawPeer::exchange({uploadRequest(path("logged.txt"), "x")});
    // Includes a password that only contains the right one as part of its text.
    RawPeer::exchange({"LIST|wrong-" + pw + "|/"});

    // Requests are logged without their password field.
    QVERIFY(debugLines.contains(QString("Received request: \"LIST|%1\"").arg(path("docs"))));
    QVERIFY(debugLines.contains(QString("Received request: \"%1\"").arg(path("hello.txt"))));
    for (const QString &line : std::as_const(debugLines))
        QVERIFY2(!line.contains(SharePassword), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestFileSharingServer)
#include "tst_filesharingserver.moc"
