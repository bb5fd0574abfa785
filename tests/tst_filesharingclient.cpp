/*
 * Tests the file-sharing client against a scripted peer on loopback and against the real share
 * server in the same process. A ScriptedPeer takes the first bytes it reads as the request, then
 * writes its listed parts one timer step apart and may close afterwards. Each test makes a client
 * that deletes itself when its download ends, spies on its signals, and waits until a QPointer to
 * it reads null. It then compares the progress steps and the delivered, saved or failure signals
 * with the data row. One table of replies drives both the in-memory and the device-streaming
 * tests, and the idle-limit test runs both bodies again with a short limit.
 */
#include "FileSharingClient.h"
#include "FileSharingServer.h"
#include "ShareProtocol.h"
#include "testfiles.h"

#include <QBuffer>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace ShareProtocol;

using namespace TestFiles;

namespace {

// Long enough for the client in this process to take each part as its own arrival.
constexpr int ArrivalGapMs = 80;
// Upper bound for each wait until the client has released itself, so a row whose download never
// ends fails after this time instead of hanging the run.
constexpr int DownloadTimeoutMs = 30000;
// Short enough to wait for, and far beyond the gaps between scripted arrivals.
constexpr int IdleLimitMs = 1000;

// Stands in for a share server: takes the first arrival as the request and answers it with
// chosen parts, each its own arrival.
class ScriptedPeer : public QObject
{
public:
    // Listens at once on a port the system chooses and connects newConnection before any client
    // exists, so a test can read port() right after construction and connect to it.
    ScriptedPeer(const QList<QByteArray> &arrivals, bool closesAfterwards)
        : m_arrivals(arrivals)
        , m_closesAfterwards(closesAfterwards)
    {
        m_server.listen(QHostAddress::LocalHost);
        // Only the connection that arrives through this signal is scripted; the tests make one
        // client per peer.
        connect(&m_server, &QTcpServer::newConnection, this, &ScriptedPeer::accept);
    }

    // The port the tests pass to requestFile; it is the one chosen when listen() ran in the
    // constructor.
    quint16 port() const { return m_server.serverPort(); }
    // Everything read on the accepted socket, joined over all its readyRead emissions, so a
    // request that arrives in pieces compares as one byte array.
    QByteArray request() const { return m_request; }

private:
    void accept()
    {
        // m_socket is a QPointer, so play() sees null once the socket object is deleted and stops
        // the script.
        m_socket = m_server.nextPendingConnection();
        connect(m_socket, &QTcpSocket::readyRead, this, [this] {
            // Judged before appending: only the readyRead that brings the first bytes starts
            // playback, so a request split over several arrivals starts the script once.
            const bool first = m_request.isEmpty();
            m_request += m_socket->readAll();
            if (first)
                play(0);
        });
    }

    // Writes part index, then schedules part index+1 after ArrivalGapMs. For {"FILESIZE:5\n",
    // "hel", "lo"} the parts leave at about 0, 80 and 160 ms, and the end step runs at about 240
    // ms.
    void play(int index)
    {
        // Ends the chain once the client has closed, for example after it rejected a header, so
        // later parts are not written to a closed connection.
        if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        // After the last part, a closing peer ends the connection and the client sees the end of
        // the stream. A peer that stays open leaves the client to end the exchange by itself. With
        // an empty list this step runs as soon as the request arrives.
        if (index == m_arrivals.size()) {
            if (m_closesAfterwards)
                m_socket->disconnectFromHost();
            return;
        }
        m_socket->write(m_arrivals.at(index));
        // Flushing here makes the bytes leave now, so the timer gap really separates one arrival
        // from the next.
        m_socket->flush();
        // The timer has this peer as context, so pending steps are dropped when the peer is
        // destroyed at the end of a test.
        QTimer::singleShot(ArrivalGapMs, this, [this, index] { play(index + 1); });
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QList<QByteArray> m_arrivals;
    bool m_closesAfterwards;
    QByteArray m_request;
};

// The progress signals of a download as "received/total" steps.
QString progressSteps(const QSignalSpy &spy)
{
    // Each emission becomes "received/total" in order: emissions (3, 5) and (5, 5) give "3/5 5/5",
    // and no emissions give the empty string that rows without progress expect.
    QStringList steps;
    for (const QList<QVariant> &arguments : spy)
        steps << QStringLiteral("%1/%2")
                     .arg(arguments.at(0).toLongLong())
                     .arg(arguments.at(1).toLongLong());
    return steps.join(QLatin1Char(' '));
}

// A client that releases itself when its download ends, as the window does.
FileSharingClient *selfReleasingClient()
{
    // Made on the heap because it deletes itself: tests hold it in a QPointer and wait for that
    // pointer to turn null. Tests that stream into a device also connect fileSaved or writeFailed
    // to deleteLater.
    auto *client = new FileSharingClient;
    QObject::connect(client, &FileSharingClient::fileReceived, client, &QObject::deleteLater);
    QObject::connect(client, &FileSharingClient::downloadFailed, client, &QObject::deleteLater);
    return client;
}

} // namespace

class TestFileSharingClient : public QObject
{
    Q_OBJECT

private slots:
    void readsReplyLine_data();
    void readsReplyLine();
    void readsFileReply_data();
    void readsFileReply();
    // Reuses the rows of readsFileReply_data, so the device path must give the same progress and
    // the same failures as the in-memory path.
    void streamsFileReplyIntoDevice_data() { readsFileReply_data(); }
    void streamsFileReplyIntoDevice();
    void silentServerEndsDownload_data();
    void silentServerEndsDownload();
    void failedWriteEndsDownload();
    void sendsFileRequestInOneWrite();
    void failsWithoutServer();
    void downloadsFromShareServer_data();
    void downloadsFromShareServer();
};

void TestFileSharingClient::readsReplyLine_data()
{
    // The kind column holds the enum as int, and both sides are cast the same way in
    // readsReplyLine.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("errorText");

    // The largest qint64 is accepted, while the next value overflows and is rejected with size 0.
    QTest::newRow("largest 64-bit size is accepted")
        << QByteArray("FILESIZE:9223372036854775807\n") << int(ReplyLine::SizeHeader)
        << Q_INT64_C(9223372036854775807) << QString();
    QTest::newRow("size beyond 64 bits is rejected")
        << QByteArray("FILESIZE:9223372036854775808\n") << int(ReplyLine::InvalidSizeHeader)
        << qint64(0) << QString();
    QTest::newRow("size header without a number is rejected")
        << QByteArray("FILESIZE:\n") << int(ReplyLine::InvalidSizeHeader) << qint64(0) << QString();
    // The parsed value stays in size even though the kind marks the line invalid.
    QTest::newRow("negative size keeps its value but is rejected")
        << QByteArray("FILESIZE:-7\n") << int(ReplyLine::InvalidSizeHeader) << qint64(-7)
        << QString();
    QTest::newRow("size header in lower case is no size header")
        << QByteArray("filesize:5\n") << int(ReplyLine::Other) << qint64(0) << QString();
    QTest::newRow("error text loses its carriage return and line feed")
        << QByteArray("ERROR: Compression failed\r\n") << int(ReplyLine::ErrorReply) << qint64(0)
        << QStringLiteral("ERROR: Compression failed");
    QTest::newRow("line with a NUL byte is dropped")
        << QByteArray("\0FILESIZE:5\n", 12) << int(ReplyLine::Other) << qint64(0) << QString();
}

void TestFileSharingClient::readsReplyLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(qint64, size);
    QFETCH(QString, errorText);

    // Parses one line directly, with no network and no client object involved.
    const ReplyLine reply = readReplyLine(line);
    QCOMPARE(int(reply.kind), kind);
    QCOMPARE(reply.size, size);
    QCOMPARE(reply.errorText, errorText);
}

static void addFileReplyColumns()
{
    // Shared by readsFileReply_data and silentServerEndsDownload_data, so both tables run through
    // readsFileReply and streamsFileReplyIntoDevice.
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<bool>("peerCloses");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("failure"); // empty when the file is to be delivered
}

void TestFileSharingClient::readsFileReply_data()
{
    addFileReplyColumns();

    // Rows where the peer stays open show that the client closes by itself; there the outcome,
    // and the receiver's deleteLater, run inside the client's own reading.
    QTest::newRow("size header split over two arrivals is read whole")
        << QList<QByteArray> {"FILESI", "ZE:5\nhello"} << true << "5/5" << QByteArray("hello")
        << QString();
    // The arrival with the header alone reports 0 of 5; each later arrival reports the running
    // count.
    QTest::newRow("size header alone reports nothing received yet")
        << QList<QByteArray> {"FILESIZE:5\n", "hel", "lo"} << true << "0/5 3/5 5/5"
        << QByteArray("hello") << QString();
    QTest::newRow("size header and whole body in one arrival end the download")
        << QList<QByteArray> {"FILESIZE:5\nhello"} << false << "5/5" << QByteArray("hello")
        << QString();
    QTest::newRow("blanks around the size are accepted")
        << QList<QByteArray> {"FILESIZE: \t5  \nhello"} << false << "5/5" << QByteArray("hello")
        << QString();
    // An empty file is a file.
    QTest::newRow("size 0 delivers an empty file")
        << QList<QByteArray> {"FILESIZE:0\n"} << false << "0/0" << QByteArray() << QString();
    // The dropped line still yields a 0/0 step: progress is reported with total 0 while no size is
    // known.
    QTest::newRow("line before the size header is dropped")
        << QList<QByteArray> {"NOTICE\n", "FILESIZE:3\nabc"} << false << "0/0 3/3"
        << QByteArray("abc") << QString();
    // Two bytes after a dropped line count as received against a total of 0 (2/0); the close then
    // fails for want of a header.
    QTest::newRow("bytes behind a dropped line count without a total")
        << QList<QByteArray> {"NOTICE\nab"} << true << "2/0" << QByteArray()
        << QStringLiteral("Missing file size header");
    QTest::newRow("close without a reply fails")
        << QList<QByteArray> {} << true << "" << QByteArray()
        << QStringLiteral("Missing file size header");
    QTest::newRow("close before the size header's line end fails") << QList<QByteArray> {
        "FILESIZE:5"} << true << "" << QByteArray() << QStringLiteral("Missing file size header");
    // The peer closes after 4 of 5 announced bytes, and the failure text carries both numbers.
    QTest::newRow("one byte missing fails")
        << QList<QByteArray> {"FILESIZE:5\nhell"} << true << "4/5" << QByteArray()
        << QStringLiteral("Incomplete download: 4 of 5 bytes");
    // 3 and then 6 bytes against 5 announced. The device test also checks that the sixth byte '!'
    // never reaches the sink.
    QTest::newRow("more bytes than announced fail")
        << QList<QByteArray> {"FILESIZE:5\nhel", "lo!"} << false << "3/5 6/5" << QByteArray()
        << QStringLiteral("Download longer than announced: 6 of 5 bytes");
    // An error reply ends the download with no progress, and its text is handed on without the
    // line feed.
    QTest::newRow("error reply fails with the server's text")
        << QList<QByteArray> {"ERROR: Cannot open file for reading.\n"} << false << ""
        << QByteArray() << QStringLiteral("ERROR: Cannot open file for reading.");
    QTest::newRow("size that is no number fails")
        << QList<QByteArray> {"FILESIZE:lots\nhello"} << false << "" << QByteArray()
        << QStringLiteral("Invalid file size header");
    QTest::newRow("negative size fails")
        << QList<QByteArray> {"FILESIZE:-1\n"} << false << "" << QByteArray()
        << QStringLiteral("Invalid file size header");
    // The first line is held whole up to its bound, line end included, and no further.
    const qsizetype lineBound = FileSharingClient::MaxReplyLineSize;
    // "FILESIZE:" (9 bytes), bound-11 zeros, "5" and "\n" make exactly bound bytes: with 65536
    // that is 9 + 65525 + 1 + 1. The leading zeros keep the value at 5.
    const QByteArray longest = "FILESIZE:" + QByteArray(lineBound - 11, '0') + "5\n";
    QTest::newRow("size line as long as its bound is read")
        << QList<QByteArray> {longest, "hello"} << false << "0/5 5/5" << QByteArray("hello")
        << QString();
    const QString tooLong = QStringLiteral("Reply line longer than 65536 bytes");
    // With bound zeros the line is bound+11 bytes long, past the bound, so it fails before any
    // body byte counts.
    QTest::newRow("size line past its bound fails")
        << QList<QByteArray> {"FILESIZE:" + QByteArray(lineBound, '0') + "5\nhello"} << false << ""
        << QByteArray() << tooLong;
    QTest::newRow("error line past its bound fails")
        << QList<QByteArray> {"ERROR: " + QByteArray(lineBound, 'e') + "\n"} << false << ""
        << QByteArray() << tooLong;
    // Reserving the announced size would abort the client.
    QTest::newRow("huge announced size is not trusted with memory")
        << QList<QByteArray> {"FILESIZE:4611686018427387904\nabc"} << true
        << "3/4611686018427387904" << QByteArray()
        << QStringLiteral("Incomplete download: 3 of 4611686018427387904 bytes");
}

void TestFileSharingClient::readsFileReply()
{
    QFETCH(QList<QByteArray>, arrivals);
    QFETCH(bool, peerCloses);
    QFETCH(QString, progress);
    QFETCH(QByteArray, received);
    QFETCH(QString, failure);

    ScriptedPeer peer(arrivals, peerCloses);
    QPointer<FileSharingClient> client = selfReleasingClient();
    // The spies are attached before requestFile so that no emission is missed, including any made
    // inside the call.
    QSignalSpy progressSpy(client, &FileSharingClient::downloadProgress);
    QSignalSpy receivedSpy(client, &FileSharingClient::fileReceived);
    QSignalSpy failedSpy(client, &FileSharingClient::downloadFailed);

    client->requestFile(QStringLiteral("/remote/file"), QStringLiteral("127.0.0.1"), peer.port(),
        QStringLiteral("secret"));
    // Each outcome ends in deleteLater, so a null pointer means the download has ended one way or
    // the other.
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), DownloadTimeoutMs);

    QCOMPARE(progressSteps(progressSpy), progress);
    // An empty failure column means exactly one delivery with the row's bytes and no failure.
    if (failure.isEmpty()) {
        QCOMPARE(failedSpy.count(), 0);
        QCOMPARE(receivedSpy.count(), 1);
        QCOMPARE(receivedSpy.at(0).at(0).toByteArray(), received);
    } else {
        QCOMPARE(receivedSpy.count(), 0);
        QCOMPARE(failedSpy.count(), 1);
        QCOMPARE(failedSpy.at(0).at(0).toString(), failure);
    }
}

// The same replies end the same way when the body goes to a device; nothing beyond the
// announced size reaches it.
void TestFileSharingClient::streamsFileReplyIntoDevice()
{
    QFETCH(QList<QByteArray>, arrivals);
    QFETCH(bool, peerCloses);
    QFETCH(QString, progress);
    QFETCH(QByteArray, received);
    QFETCH(QString, failure);

    ScriptedPeer peer(arrivals, peerCloses);
    // An in-memory device stands in for a file; its bytes are compared after the client is gone.
    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    QPointer<FileSharingClient> client = selfReleasingClient();
    // A streamed download ends with fileSaved, which must also release the client.
    QObject::connect(client, &FileSharingClient::fileSaved, client, &QObject::deleteLater);
    QSignalSpy progressSpy(client, &FileSharingClient::downloadProgress);
    QSignalSpy receivedSpy(client, &FileSharingClient::fileReceived);
    QSignalSpy savedSpy(client, &FileSharingClient::fileSaved);
    QSignalSpy failedSpy(client, &FileSharingClient::downloadFailed);

    client->requestFile(QStringLiteral("/remote/file"), QStringLiteral("127.0.0.1"), peer.port(),
        QStringLiteral("secret"), &sink);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), DownloadTimeoutMs);

    QCOMPARE(progressSteps(progressSpy), progress);
    // A body streamed into a device is never delivered through fileReceived.
    QCOMPARE(receivedSpy.count(), 0);
    if (failure.isEmpty()) {
        QCOMPARE(failedSpy.count(), 0);
        QCOMPARE(savedSpy.count(), 1);
        // fileSaved carries the number of bytes written; it must equal the length of the expected
        // body.
        QCOMPARE(savedSpy.at(0).at(0).toLongLong(), qint64(received.size()));
        QCOMPARE(sink.data(), received);
    } else {
        QCOMPARE(savedSpy.count(), 0);
        QCOMPARE(failedSpy.count(), 1);
        QCOMPARE(failedSpy.at(0).at(0).toString(), failure);
        // Only the "more than announced" row sends a '!', as its sixth byte; the device must not
        // receive it.
        QVERIFY(!sink.data().endsWith('!'));
    }
}

void TestFileSharingClient::silentServerEndsDownload_data()
{
    addFileReplyColumns();
    // The text names 1 s, matching the IdleLimitMs that silentServerEndsDownload sets.
    const QString silent = QStringLiteral("The server did not respond for 1 s");
    QTest::newRow("size header and then silence fails")
        << QList<QByteArray> {"FILESIZE:5\nhel"} << false << "3/5" << QByteArray() << silent;
    QTest::newRow("connection without any reply fails")
        << QList<QByteArray> {} << false << "" << QByteArray() << silent;
    // Longer as a whole than the limit: only a pause as long as the limit ends a download.
    QList<QByteArray> trickle {"FILESIZE:16\n"};
    // Header plus 16 one-byte parts at 80 ms intervals: the last part leaves at about 1280 ms,
    // longer than the 1000 ms limit, but no pause comes near it.
    for (int i = 0; i < 16; ++i)
        trickle << "x";
    QTest::newRow("body that trickles in without a long pause is read")
        << trickle << true
        << "0/16 1/16 2/16 3/16 4/16 5/16 6/16 7/16 8/16 9/16 10/16 11/16 12/16 13/16 14/16 15/16 "
           "16/16"
        << QByteArray(16, 'x') << QString();
}

// Both ways of taking the body, with an idle limit that a test can wait for.
void TestFileSharingClient::silentServerEndsDownload()
{
    // A static setting that is shared by every client made afterwards, which is why it is reset at
    // the end.
    FileSharingClient::setIdleLimitForTests(IdleLimitMs);
    readsFileReply();
    // The device path runs only when the in-memory path passed, so a broken row reports one
    // failure.
    if (!QTest::currentTestFailed())
        streamsFileReplyIntoDevice();
    // A failed check inside the called bodies only returns from them, so this reset still runs
    // after a failed row.
    FileSharingClient::setIdleLimitForTests(60000);
}

void TestFileSharingClient::failedWriteEndsDownload()
{
    ScriptedPeer peer({"FILESIZE:5\nhel", "lo"}, false);
    QBuffer sink; // not open for writing: every write fails
    QVERIFY(sink.open(QIODevice::ReadOnly));
    QPointer<FileSharingClient> client = selfReleasingClient();
    // A failed write ends the download through writeFailed, which must also release the client.
    QObject::connect(client, &FileSharingClient::writeFailed, client, &QObject::deleteLater);
    QSignalSpy savedSpy(client, &FileSharingClient::fileSaved);
    QSignalSpy failedSpy(client, &FileSharingClient::downloadFailed);
    QSignalSpy writeFailedSpy(client, &FileSharingClient::writeFailed);
    QSignalSpy progressSpy(client, &FileSharingClient::downloadProgress);

    // Writing to a device opened only for reading makes Qt warn; the warning is declared as
    // expected.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ReadOnly device"));
    client->requestFile(QStringLiteral("/remote/file"), QStringLiteral("127.0.0.1"), peer.port(),
        QStringLiteral("secret"), &sink);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), DownloadTimeoutMs);

    QCOMPARE(savedSpy.count(), 0);
    // A write failure is reported only through writeFailed, not through downloadFailed.
    QCOMPARE(failedSpy.count(), 0);
    QCOMPARE(writeFailedSpy.count(), 1);
    QVERIFY(writeFailedSpy.at(0).at(0).toString().startsWith(
        QStringLiteral("Cannot write the file: ")));
    // The client stops at the failed write and reports no further progress.
    QCOMPARE(progressSteps(progressSpy), QString());
}

void TestFileSharingClient::sendsFileRequestInOneWrite()
{
    // No parts and closing afterwards: the peer closes as soon as it has read the request.
    ScriptedPeer peer({}, true);
    QPointer<FileSharingClient> client = selfReleasingClient();

    client->requestFile(QStringLiteral("/srv/Grüße/a b.txt"), QStringLiteral("127.0.0.1"),
        peer.port(), QStringLiteral("pa55"));
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), DownloadTimeoutMs);

    // The request is the password, '|' and the path in UTF-8, including non-ASCII characters and a
    // space, with no line end.
    QCOMPARE(peer.request(), QStringLiteral("pa55|/srv/Grüße/a b.txt").toUtf8());
}

void TestFileSharingClient::failsWithoutServer()
{
    // The probe server takes a free port and releases it at the end of its scope, so nothing
    // listens there.
    quint16 freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        freePort = probe.serverPort();
    }
    QPointer<FileSharingClient> client = selfReleasingClient();
    QSignalSpy progressSpy(client, &FileSharingClient::downloadProgress);
    QSignalSpy receivedSpy(client, &FileSharingClient::fileReceived);
    QSignalSpy failedSpy(client, &FileSharingClient::downloadFailed);

    client->requestFile(QStringLiteral("/remote/file"), QStringLiteral("127.0.0.1"), freePort,
        QStringLiteral("secret"));
    // Checked before any waiting: the test expects the refused connection to be reported before
    // requestFile returns.
    QCOMPARE(failedSpy.count(), 1);
    QCOMPARE(failedSpy.at(0).at(0).toString(), QStringLiteral("Connection refused"));

    // After the client is gone there is still exactly one failure and no delivery or progress.
    QTRY_VERIFY(client.isNull());
    QCOMPARE(failedSpy.count(), 1);
    QCOMPARE(receivedSpy.count(), 0);
    QCOMPARE(progressSpy.count(), 0);
}

void TestFileSharingClient::downloadsFromShareServer_data()
{
    // A fileSize of -1 writes no file, so the server cannot open the path.
    QTest::addColumn<qint64>("fileSize"); // -1: no such file
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("failure");

    // 13 bytes past 8 MiB, so the body does not end on a round size.
    QTest::newRow("multi-megabyte file arrives byte for byte")
        << qint64(8 * 1024 * 1024 + 13) << "s3cret" << QString();
    QTest::newRow("empty file arrives empty") << qint64(0) << "s3cret" << QString();
    // The password differs from the server's only in the case of one letter.
    QTest::newRow("wrong password fails with the server's text")
        << qint64(100) << "S3cret" << QStringLiteral("ERROR: Invalid password.");
    QTest::newRow("missing file fails with the server's text")
        << qint64(-1) << "s3cret" << QStringLiteral("ERROR: Cannot open file for reading.");
}

void TestFileSharingClient::downloadsFromShareServer()
{
    QFETCH(qint64, fileSize);
    QFETCH(QString, password);
    QFETCH(QString, failure);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("shared file.bin"));
    // The qMax keeps the missing-file row at an empty content, for which no file is written.
    const QByteArray content = randomBytes(qMax<qint64>(fileSize, 0));
    if (fileSize >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }

    // The real server on the protocol's fixed port, in this process; the client's signals arrive
    // while QTRY waits and spins the event loop.
    FileSharingServer server;
    QVERIFY(server.isListening());
    server.setPassword(QStringLiteral("s3cret"));

    QPointer<FileSharingClient> client = selfReleasingClient();
    QSignalSpy progressSpy(client, &FileSharingClient::downloadProgress);
    QSignalSpy receivedSpy(client, &FileSharingClient::fileReceived);
    QSignalSpy failedSpy(client, &FileSharingClient::downloadFailed);

    client->requestFile(path, QStringLiteral("127.0.0.1"), ServerPort, password);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), DownloadTimeoutMs);

    if (!failure.isEmpty()) {
        QCOMPARE(receivedSpy.count(), 0);
        QCOMPARE(failedSpy.count(), 1);
        QCOMPARE(failedSpy.at(0).at(0).toString(), failure);
        return;
    }
    QCOMPARE(failedSpy.count(), 0);
    QCOMPARE(receivedSpy.count(), 1);
    QVERIFY(receivedSpy.at(0).at(0).toByteArray() == content);
    QVERIFY(!progressSpy.isEmpty());
    // Progress must never go back, every total must equal the file size, and the last step must
    // reach it.
    qint64 previous = 0;
    for (const QList<QVariant> &arguments : progressSpy) {
        QVERIFY(arguments.at(0).toLongLong() >= previous);
        QCOMPARE(arguments.at(1).toLongLong(), fileSize);
        previous = arguments.at(0).toLongLong();
    }
    QCOMPARE(previous, fileSize);
}

QTEST_GUILESS_MAIN(TestFileSharingClient)
#include "tst_filesharingclient.moc"
