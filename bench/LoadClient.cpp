/*
 * Drives one benchmark peer through a single request per connection. prepare builds the request
 * bytes and what the reply must be. start opens a fresh socket and writes the request once it
 * connects, and onReadyRead either streams file bytes through takeFileBytes or gathers the whole
 * reply. On disconnect, replyFault and uploadFault judge what came back and what landed on disk.
 * finish is the one exit: it clears m_socket first, so the time-out, socket errors and the
 * disconnect can race without a second report.
 */
#include "LoadClient.h"

#include "LoadFixture.h"

#include <QFile>

#include <cstring>
#include <iterator>

namespace {

// Covers connect, request and whole reply, since the timer starts in start before the connect.
constexpr int RequestTimeoutMs = 30000;
constexpr qint64 ReadChunk = 1024 * 1024;
// Replies with no expected file are held whole in memory; past this size the request fails instead
// of growing without bound.
constexpr qint64 MaxWholeReply = 1024 * 1024;
// Picked by choice modulo six; each is clamped in prepare to the big file's size.
constexpr qint64 UploadSizes[] = {0, 1, 4096, 65536, 262145, 1048576};
const QByteArray InvalidPassword = "ERROR: Invalid password.\n";

// The header a download reply opens with and an upload request carries; for example,
// sizeLine(4096) gives "FILESIZE:4096\n".
QByteArray sizeLine(qint64 size)
{
    return "FILESIZE:" + QByteArray::number(size) + "\n";
}

// A reply as an error line may show it: line feeds spelled out, other control bytes as dots.
QString printable(const QByteArray &bytes)
{
    QString text;
    // Only the first 60 bytes are shown so a long reply keeps the error line short; a line feed
    // becomes the two characters backslash and n.
    for (const char c : bytes.left(60))
        text +=
            c == '\n' ? QStringLiteral("\\n") : QChar(uchar(c) < 0x20 || uchar(c) > 0x7e ? '.' : c);
    return text;
}

} // namespace

// The target and fixture are held by reference and must outlive the client; the single-shot
// time-out is armed per request in start and stopped in finish.
LoadClient::LoadClient(const LoadTarget &target, const LoadFixture &fixture, int id,
    Finished finished, const QHostAddress &source)
    : m_target(target)
    , m_fixture(fixture)
    , m_id(id)
    , m_finished(std::move(finished))
    , m_source(source)
{
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(RequestTimeoutMs);
    connect(&m_timeout, &QTimer::timeout, this,
        [this] { finish(QStringLiteral("no complete reply within 30 s")); });
}

void LoadClient::start(LoadRequest kind, quint32 choice)
{
    prepare(kind, choice);
    // A new socket for each request, since finish hands the previous one to deleteLater; the
    // socket is the context of every connection below, so they end with it.
    m_socket = new QTcpSocket(this);
    QTcpSocket *socket = m_socket;
    connect(socket, &QTcpSocket::connected, socket, [this, socket] {
        // One write: the server takes its first arrival as the whole request.
        socket->write(m_request);
    });
    connect(socket, &QTcpSocket::readyRead, socket, [this] { onReadyRead(); });
    connect(socket, &QTcpSocket::disconnected, socket, [this] { onDisconnected(); });
    connect(socket, &QTcpSocket::errorOccurred, socket,
        [this, socket](QAbstractSocket::SocketError error) {
            // The server closing after its reply is the normal end; disconnected follows.
            if (error != QAbstractSocket::RemoteHostClosedError)
                finish(QStringLiteral("socket error: ") + socket->errorString());
        });
    m_clock.start();
    m_timeout.start();
    // A bind is only tried for an explicit source; when it fails the outcome is reported at once
    // and no connect is made.
    if (!m_source.isNull() && !socket->bind(m_source)) {
        finish(QStringLiteral("cannot connect from ") + m_source.toString());
        return;
    }
    socket->connectToHost(m_target.host, m_target.port);
}

// Resets every per-request field, then fills m_request and either m_expectedReply or
// m_expectedFile for the kind; onReadyRead chooses between streaming and gathering by whether
// m_expectedFile is set.
void LoadClient::prepare(LoadRequest kind, quint32 choice)
{
    m_kind = kind;
    m_expectedReply.clear();
    m_expectedFile = nullptr;
    m_reply.clear();
    m_fileHeader.clear();
    m_headerDone = false;
    m_fileReceived = 0;
    m_fault.clear();
    m_uploadPath.clear();
    m_uploadContent.clear();
    const QByteArray password = m_target.password.toUtf8();
    const QVector<LoadFixture::SharedFile> &small = m_fixture.smallFiles();

    switch (kind) {
    case LoadRequest::Listing:
        m_request = "LIST|" + password + "|" + m_fixture.shareDirectory().toUtf8();
        m_expectedReply = m_fixture.expectedListing();
        break;
    case LoadRequest::SmallFile:
    case LoadRequest::BigFile: {
        const LoadFixture::SharedFile &file =
            kind == LoadRequest::BigFile ? m_fixture.bigFile() : small[choice % small.size()];
        m_request = password + "|" + file.path.toUtf8();
        // Points into the fixture's copy, which must stay unchanged while the request runs.
        m_expectedFile = &file.content;
        break;
    }
    case LoadRequest::Upload: {
        const QByteArray &source = m_fixture.bigFile().content;
        // Example: choice 13 gives size index 13 % 6 = 1, a one-byte upload, and offset (13 / 8) %
        // source size = 1.
        const qint64 size = qMin(UploadSizes[choice % std::size(UploadSizes)], source.size());
        // The +1 keeps the modulus at one or more when size equals the whole source, and the
        // offset is then 0.
        const qint64 offset = (choice / 8) % (source.size() - size + 1);
        m_uploadContent = source.mid(offset, size);
        // m_id keeps clients apart and the pre-incremented m_sequence keeps one client's requests
        // apart, so no two uploads share a path.
        m_uploadPath = QStringLiteral("%1/upload-%2-%3.bin")
                           .arg(m_fixture.uploadDirectory())
                           .arg(m_id)
                           .arg(++m_sequence);
        // Header line, size line, then the raw bytes, all sent in the single write made on
        // connect.
        m_request =
            password + "|UPLOAD|" + m_uploadPath.toUtf8() + "\n" + sizeLine(size) + m_uploadContent;
        break;
    }
    case LoadRequest::WrongPassword:
        prepareWrongPassword(choice);
        break;
    case LoadRequest::Root:
        m_request = "LIST|ROOT";
        // The root reply is compared with this text byte for byte.
        m_expectedReply = "{\n    \"root\": \"/\"\n}\n";
        break;
    }
}

// Appending to the real password yields one that differs from it; whichever of the three forms
// choice % 3 picks, the reply must be exactly InvalidPassword.
void LoadClient::prepareWrongPassword(quint32 choice)
{
    const QByteArray wrong = m_target.password.toUtf8() + "-wrong";
    m_expectedReply = InvalidPassword;
    switch (choice % 3) {
    case 0:
        m_request = "LIST|" + wrong + "|" + m_fixture.shareDirectory().toUtf8();
        break;
    case 1:
        m_request = wrong + "|" + m_fixture.bigFile().path.toUtf8();
        break;
    default:
        // The refused upload still gets a unique path so uploadFault can check that nothing
        // appeared there.
        m_uploadPath = QStringLiteral("%1/refused-%2-%3.bin")
                           .arg(m_fixture.uploadDirectory())
                           .arg(m_id)
                           .arg(++m_sequence);
        m_request = wrong + "|UPLOAD|" + m_uploadPath.toUtf8() + "\n" + sizeLine(5) + "hello";
        break;
    }
}

void LoadClient::onReadyRead()
{
    char buffer[64 * 1024];
    // Stops at the first fault so no later byte is judged; m_socket is null once finish has run,
    // so a late call reads nothing.
    while (m_socket && m_fault.isEmpty() && m_socket->bytesAvailable() > 0) {
        // qMin leaves each read at the 64 KiB buffer, since ReadChunk is larger.
        const qint64 n = m_socket->read(buffer, qMin<qint64>(sizeof buffer, ReadChunk));
        if (n <= 0)
            break;
        if (m_expectedFile) {
            takeFileBytes(buffer, n);
        } else if (m_reply.size() + n > MaxWholeReply) {
            m_fault = QStringLiteral("reply longer than %1 bytes").arg(MaxWholeReply);
        } else {
            m_reply.append(buffer, n);
        }
    }
    if (!m_fault.isEmpty())
        finish(m_fault);
}

// Consumes a download in two stages: the size header, which may be split over reads, then file
// bytes compared in place at m_fileReceived. Example: for a 4096-byte file the header is 14 bytes;
// a first read of 10 bytes only extends m_fileHeader, and the next read's first 4 bytes complete
// it, with the rest compared from offset 0.
void LoadClient::takeFileBytes(const char *data, qint64 size)
{
    if (!m_headerDone) {
        const QByteArray expected = sizeLine(m_expectedFile->size());
        // Takes only the bytes still missing from the header, leaving file bytes in the same read
        // for the comparison below.
        const qint64 wanted = qMin(size, expected.size() - m_fileHeader.size());
        m_fileHeader.append(data, wanted);
        // The prefix check catches a wrong header at its first differing byte, without waiting for
        // the line to end.
        if (!expected.startsWith(m_fileHeader)) {
            m_fault = QStringLiteral("size header \"%1\" instead of \"%2\"")
                          .arg(printable(m_fileHeader), printable(expected));
            return;
        }
        m_headerDone = m_fileHeader.size() == expected.size();
        data += wanted;
        size -= wanted;
    }
    if (size == 0)
        return;
    // Any byte past the expected length is a fault; a short download is only caught at disconnect,
    // in replyFault.
    if (m_fileReceived + size > m_expectedFile->size()) {
        m_fault = QStringLiteral("more bytes than the file holds");
        return;
    }
    if (std::memcmp(m_expectedFile->constData() + m_fileReceived, data, size_t(size)) != 0) {
        m_fault = QStringLiteral("wrong file bytes between %1 and %2")
                      .arg(m_fileReceived)
                      .arg(m_fileReceived + size);
        return;
    }
    m_fileReceived += size;
}

void LoadClient::onDisconnected()
{
    // Reads what is still buffered, as disconnected can come with unread bytes; if that read found
    // a fault, finish already ran and m_socket is null.
    onReadyRead();
    if (!m_socket)
        return;
    // The upload's file is checked only when the reply itself was right.
    const QString fault = replyFault();
    finish(fault.isEmpty() ? uploadFault() : fault);
}

QString LoadClient::replyFault() const
{
    if (m_expectedFile) {
        if (!m_headerDone)
            return QStringLiteral("closed before the whole size header");
        if (m_fileReceived != m_expectedFile->size())
            return QStringLiteral("closed after %1 of %2 bytes")
                .arg(m_fileReceived)
                .arg(m_expectedFile->size());
        return {};
    }
    // Uploads set neither an expected file nor an expected reply, so their reply must be empty
    // here.
    if (m_reply != m_expectedReply)
        return QStringLiteral("reply \"%1\" (%2 bytes) instead of \"%3\" (%4 bytes)")
            .arg(printable(m_reply), QString::number(m_reply.size()), printable(m_expectedReply),
                QString::number(m_expectedReply.size()));
    return {};
}

// Only uploads and the upload form of a wrong password set m_uploadPath. A refused upload must
// leave no file; an accepted one must hold exactly the bytes sent, and is removed afterwards so
// the uploads folder does not fill.
QString LoadClient::uploadFault() const
{
    if (m_uploadPath.isEmpty())
        return {};
    QFile written(m_uploadPath);
    if (m_kind == LoadRequest::WrongPassword)
        return written.exists() ? QStringLiteral("a refused upload created its target") : QString();
    if (!written.open(QIODevice::ReadOnly))
        return QStringLiteral("uploaded file missing after the close");
    const bool same = written.readAll() == m_uploadContent;
    written.close();
    written.remove();
    return same ? QString() : QStringLiteral("uploaded file holds other bytes than were sent");
}

void LoadClient::finish(const QString &error)
{
    // m_socket is cleared below, so every call after the first returns here.
    if (!m_socket)
        return;
    m_timeout.stop();
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    // Dropping all of the socket's connections keeps the abort from raising signals back into this
    // client; deleteLater keeps the socket alive until the current handler returns.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();

    LoadOutcome outcome;
    outcome.kind = m_kind;
    outcome.ok = error.isEmpty();
    outcome.error = error;
    // Measured from just before the connect, in microseconds.
    outcome.elapsedUs = m_clock.nsecsElapsed() / 1000;
    // Called last, with m_socket already null, so the callback sees the client idle and may start
    // its next request.
    m_finished(outcome);
}
