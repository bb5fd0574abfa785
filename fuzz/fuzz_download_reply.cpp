// Feeds arbitrary reply bytes, in one to four arrivals, to the download client: to its pure
// reader of the reply's first line, and to a real FileSharingClient fetching from a scripted peer
// on a loopback port of its own, once handing over the bytes and once streaming them into a
// device, which must end the same way. With the third bit of the first byte set, the bytes are
// the body of a well-formed file reply instead.

#include "FileSharingClient.h"
#include "ShareProtocol.h"
#include "fuzzsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

using namespace ShareProtocol;

namespace {

constexpr int DeadlineMs = 8000;
const QString RequestedPath = QStringLiteral("/srv/file.bin");
const QString Password = QStringLiteral("pw");

QTcpServer *peerServer = nullptr;

void pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void checkReplyLine(const QByteArray &line)
{
    const ReplyLine reply = readReplyLine(line);
    switch (reply.kind) {
    case ReplyLine::SizeHeader:
        FUZZ_CHECK(line.startsWith(SizeHeaderPrefix) && reply.size >= 0);
        FUZZ_CHECK(readReplyLine(sizeHeader(reply.size)).size == reply.size);
        break;
    case ReplyLine::InvalidSizeHeader:
        FUZZ_CHECK(line.startsWith(SizeHeaderPrefix));
        break;
    case ReplyLine::ErrorReply:
        FUZZ_CHECK(line.startsWith(ErrorPrefix));
        FUZZ_CHECK(reply.errorText == QString::fromUtf8(line).trimmed());
        break;
    case ReplyLine::Other:
        FUZZ_CHECK(!line.startsWith(SizeHeaderPrefix) && !line.startsWith(ErrorPrefix));
        break;
    }
}

struct Outcome
{
    int endings = 0;
    bool received = false;
    QByteArray data;
    QString failure;
    qint64 lastReceived = 0;
    qint64 announced = -1;
};

// One download from a peer that sends the arrivals and then closes; into sink when it is set.
Outcome download(const QList<QByteArray> &arrivals, QBuffer *sink = nullptr)
{
    Outcome outcome;
    auto *client = new FileSharingClient;
    QObject::connect(client, &FileSharingClient::fileReceived, [&](const QByteArray &data) {
        FUZZ_CHECK(!sink);
        ++outcome.endings;
        outcome.received = true;
        outcome.data = data;
    });
    QObject::connect(client, &FileSharingClient::fileSaved, [&](qint64 size) {
        FUZZ_CHECK(sink && size == sink->data().size());
        ++outcome.endings;
        outcome.received = true;
        outcome.data = sink->data();
    });
    QObject::connect(client, &FileSharingClient::writeFailed, [&](const QString &) { abort(); });
    QObject::connect(client, &FileSharingClient::downloadFailed, [&](const QString &reason) {
        ++outcome.endings;
        outcome.failure = reason;
    });
    QObject::connect(client, &FileSharingClient::downloadProgress, [&](qint64 got, qint64 total) {
        FUZZ_CHECK(outcome.endings == 0);
        FUZZ_CHECK(got >= outcome.lastReceived);
        // The total is 0 until a size header is accepted, and never changes after.
        FUZZ_CHECK(outcome.announced <= 0 || total == outcome.announced);
        outcome.lastReceived = got;
        outcome.announced = total;
    });
    if (sink)
        client->requestFile(
            RequestedPath, QStringLiteral("127.0.0.1"), peerServer->serverPort(), Password, sink);
    else
        client->requestFile(
            RequestedPath, QStringLiteral("127.0.0.1"), peerServer->serverPort(), Password);
    FUZZ_CHECK(peerServer->waitForNewConnection(DeadlineMs));
    QTcpSocket *peer = peerServer->nextPendingConnection();

    const QByteArray request = (Password + QLatin1Char('|') + RequestedPath).toUtf8();
    QElapsedTimer timer;
    timer.start();
    while (peer->bytesAvailable() < request.size() && timer.elapsed() < DeadlineMs) {
        pump();
        peer->waitForReadyRead(10);
    }
    FUZZ_CHECK(peer->readAll() == request);

    for (const QByteArray &arrival : arrivals) {
        if (peer->state() != QAbstractSocket::ConnectedState || outcome.endings > 0)
            break;
        peer->write(arrival);
        peer->flush();
        pump();
    }
    peer->disconnectFromHost();
    while (outcome.endings == 0) {
        FUZZ_CHECK(timer.elapsed() < DeadlineMs);
        pump();
    }
    client->deleteLater();
    peer->deleteLater();
    pump();
    return outcome;
}

void checkOutcome(
    const Outcome &outcome, const QByteArray &reply, const QByteArray &body, bool wellFormed)
{
    FUZZ_CHECK(outcome.endings == 1);
    if (wellFormed) {
        FUZZ_CHECK(outcome.received && outcome.data == body);
    } else if (outcome.received) {
        // Exactly as many bytes as announced; when the reply opens with its size header, the
        // ones right after it (the client stops reading at the announced size).
        FUZZ_CHECK(outcome.data.size() == outcome.announced);
        const qsizetype lineEnd = reply.indexOf('\n');
        if (readReplyLine(reply.left(lineEnd + 1)).kind == ReplyLine::SizeHeader)
            FUZZ_CHECK(outcome.data == reply.mid(lineEnd + 1, outcome.announced));
    }
    if (reply.startsWith(ErrorPrefix) && reply.contains('\n'))
        FUZZ_CHECK(outcome.failure == readReplyLine(reply.left(reply.indexOf('\n') + 1)).errorText);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quietMessages);
    peerServer = new QTcpServer;
    if (!peerServer->listen(QHostAddress::LocalHost))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<QByteArray> arrivals = splitIntoArrivals(data, size);
    const bool wellFormed = size > 0 && (data[0] & 4);
    const QByteArray body = joined(arrivals);
    if (wellFormed) {
        if (arrivals.isEmpty())
            arrivals.append(QByteArray());
        arrivals.first().prepend(sizeHeader(body.size()));
    }
    const QByteArray reply = joined(arrivals);
    checkReplyLine(reply.left(reply.indexOf('\n') + 1));
    FUZZ_CHECK(downloadFailure(true, body.size(), body.size()).isEmpty());
    FUZZ_CHECK(!downloadFailure(false, body.size(), body.size()).isEmpty());

    checkOutcome(download(arrivals), reply, body, wellFormed);
    // Streamed into a device, the same reply must end by the same rules.
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    const Outcome streamed = download(arrivals, &sink);
    checkOutcome(streamed, reply, body, wellFormed);
    FUZZ_CHECK(streamed.announced <= 0 || sink.data().size() <= streamed.announced);
    return 0;
}
