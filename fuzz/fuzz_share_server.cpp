// Sends arbitrary bytes, in one to four arrivals, to a real share server in this process over
// loopback, and checks every reply against the protocol. Paths are rewritten so that they stay
// inside a fixture folder: nothing outside the temporary folder is read or written.

#include "FileSharingServer.h"
#include "ShareProtocol.h"
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ShareProtocol;

namespace {

const QString SharePassword = QStringLiteral("secret");
constexpr int ReplyDeadlineMs = 8000;

QString descriptorTarget(qintptr descriptor)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(descriptor));
}

// Tells when the server has taken a connection and when it has let go of it.
class ObservedServer : public FileSharingServer
{
public:
    int accepted = 0;

    // The server passes the connection on to a descriptor of its own once it answers, so any
    // descriptor of this process may hold it.
    bool connectionOpen() const
    {
        if (m_socketTarget.isEmpty())
            return false;
        const QByteArray wanted = QFile::encodeName(m_socketTarget);
        DIR *descriptors = ::opendir("/proc/self/fd");
        bool found = false;
        while (const dirent *entry = descriptors ? ::readdir(descriptors) : nullptr) {
            char target[64];
            const ssize_t length =
                ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
            found = length == wanted.size() && std::memcmp(target, wanted.constData(), length) == 0;
            if (found)
                break;
        }
        if (descriptors)
            ::closedir(descriptors);
        return found;
    }

protected:
    void incomingConnection(qintptr socketDescriptor) override
    {
        m_socketTarget = descriptorTarget(socketDescriptor);
        FileSharingServer::incomingConnection(socketDescriptor);
        ++accepted;
    }

private:
    QString m_socketTarget;
};

struct Harness
{
    QTemporaryDir root;
    QString share;
    QString archives;
    ObservedServer *server = nullptr;
};

Harness *harness = nullptr;

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        abort();
}

// A small tree that the rewritten paths reach: "/x" becomes "d/x".
void buildFixture()
{
    QDir(harness->share).removeRecursively();
    QDir().mkpath(harness->share + QStringLiteral("/d/sub"));
    writeFile(harness->share + QStringLiteral("/d/small.txt"), "hello\n");
    writeFile(harness->share + QStringLiteral("/d/empty"), QByteArray());
    writeFile(harness->share + QStringLiteral("/d/.hidden"), "hidden");
    QByteArray binary;
    for (int i = 0; i < 3000; ++i)
        binary += char(i * 7);
    writeFile(harness->share + QStringLiteral("/d/sub/deep.bin"), binary);
    writeFile(harness->share + QStringLiteral("/d/-dash"), "dash");
    QFile::link(QStringLiteral("sub"), harness->share + QStringLiteral("/d/link"));
    QDir(harness->archives).removeRecursively();
    QDir().mkpath(harness->archives);
    // The old working directory went with the old tree.
    if (!QDir::setCurrent(harness->share))
        abort();
}

bool isNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
        || c == '-' || c == '.';
}

// No ".." survives, and every "/" follows a name byte, so no path is absolute or climbs out of
// the working directory (the fixture).
QByteArray confined(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        if (c == '.' && out.endsWith('.'))
            c = '_';
        if (c == '/' && (out.isEmpty() || !isNameByte(out.back())))
            out += 'd';
        out += c;
    }
    return out;
}

void pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Reads what the server has sent; returns true once it has closed its side.
bool drain(int fd, QByteArray &reply)
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            reply.append(chunk, n);
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        // The server reads and drops what is sent after its answer until the peer's close, so
        // even then its close is never a reset.
        fprintf(stderr, "receive failed: %s\n", strerror(errno));
        abort();
    }
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

int connectToServer()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signal may interrupt the call; the connection then goes on by itself.
    int result =
        fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    while (result != 0 && (errno == EINTR || errno == EALREADY)) {
        result = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        if (result != 0 && errno == EISCONN)
            result = 0;
    }
    if (result != 0) {
        fprintf(stderr, "cannot connect to the share server: %s\n", strerror(errno));
        abort();
    }
    const int acceptedBefore = harness->server->accepted;
    QElapsedTimer timer;
    timer.start();
    while (harness->server->accepted == acceptedBefore) {
        FUZZ_CHECK(timer.elapsed() < ReplyDeadlineMs);
        pump();
    }
    return fd;
}

bool isErrorReply(const QByteArray &reply)
{
    for (const char *error : {InvalidUploadHeader, InvalidPassword, MissingFileSize,
             InvalidFileSize, CannotOpenForWriting, InvalidZipFormat, CompressionFailed,
             InvalidListFormat, CannotOpenForReading, UnrecognizedCommand}) {
        if (reply == error)
            return true;
    }
    return false;
}

// An archive is made in a folder of its own within the server's folder in the temporary
// directory.
bool isInServerFolder(const QFileInfo &archive)
{
    const QFileInfo server(QFileInfo(archive.path()).path());
    return server.path() == harness->archives
        && server.fileName().startsWith(QStringLiteral("tidelock-server-"));
}

// One of the protocol's forms, whatever was asked: nothing, an error line, an indented JSON
// document, a size header with exactly that many bytes, or the path of an archive.
bool isProtocolReply(const QByteArray &reply)
{
    if (reply.isEmpty() || isErrorReply(reply))
        return true;
    if (reply.startsWith(SizeHeaderPrefix)) {
        const qsizetype lineEnd = reply.indexOf('\n');
        const QByteArray digits = reply.mid(9, lineEnd - 9);
        bool ok = false;
        const qint64 size = digits.toLongLong(&ok);
        return lineEnd > 9 && ok && QByteArray::number(size) == digits
            && reply.size() - lineEnd - 1 == size;
    }
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &parsed);
    if (parsed.error == QJsonParseError::NoError)
        return document.toJson(QJsonDocument::Indented) == reply;
    const QFileInfo archive(QString::fromUtf8(reply));
    return isInServerFolder(archive) && reply.endsWith("_compressed.zip");
}

struct FileSnapshot
{
    bool exists = false;
    QByteArray content;
    QStringList siblings;
};

FileSnapshot snapshot(const QString &path)
{
    FileSnapshot shot;
    const QFileInfo info(path);
    shot.exists = info.exists();
    if (info.isFile()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            shot.content = file.readAll();
    }
    shot.siblings = info.dir().entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    return shot;
}

// Only regular files are served, by their file-system names (a leading ":" is no resource).
QByteArray fileReply(const QString &path)
{
    const int fd =
        isFileSystemPath(path) ? ::open(QFile::encodeName(path).constData(), O_RDONLY) : -1;
    struct stat status;
    QFile file;
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return CannotOpenForReading;
    }
    const QByteArray content = file.readAll();
    return sizeHeader(content.size()) + content;
}

// The reply that the request in the first arrival calls for.
void checkAnswer(const QByteArray &request, const QByteArray &reply)
{
    const Request parsed = parseRequest(request);
    const QByteArray refused = refusal(parsed, SharePassword);
    if (!refused.isEmpty()) {
        FUZZ_CHECK(reply == refused);
        return;
    }
    switch (parsed.kind) {
    case RequestKind::Root:
        FUZZ_CHECK(reply == rootReply());
        break;
    case RequestKind::Listing:
        FUZZ_CHECK(reply == listingReply(parsed.path));
        break;
    case RequestKind::File:
        FUZZ_CHECK(reply == fileReply(parsed.path));
        break;
    case RequestKind::Archive: {
        const QString zipName =
            QFileInfo(archiveJob(parsed.path, harness->archives, QString()).zipPath).fileName();
        const QFileInfo archive(QString::fromUtf8(reply));
        FUZZ_CHECK(reply == CompressionFailed
            || (archive.fileName() == zipName && archive.isFile() && isInServerFolder(archive)));
        break;
    }
    }
}

struct UploadModel
{
    UploadHeader header;
    QByteArray content; // everything after the header
    bool mayWait = false;
};

// What the server may do with an upload: it waits while the header is incomplete or content is
// still due, and answers or closes otherwise.
UploadModel modelUpload(const QList<QByteArray> &arrivals)
{
    UploadModel model;
    QByteArray received;
    for (const QByteArray &arrival : arrivals) {
        received += arrival;
        if (model.header.status == UploadHeader::Incomplete) {
            model.header = parseUploadHeader(received, SharePassword);
            if (model.header.status != UploadHeader::Incomplete)
                model.content = received.mid(model.header.contentOffset);
        } else {
            model.content += arrival;
        }
        if (model.header.status == UploadHeader::Refused)
            break;
    }
    model.mayWait = model.header.status == UploadHeader::Incomplete
        || (model.header.status == UploadHeader::Accepted
            && model.content.size() < model.header.size);
    return model;
}

void checkUpload(const UploadModel &model, const FileSnapshot &before, const QByteArray &reply)
{
    const UploadHeader &header = model.header;
    if (header.status == UploadHeader::Refused) {
        FUZZ_CHECK(reply == header.error);
    } else {
        FUZZ_CHECK(reply.isEmpty() || reply == CannotOpenForWriting);
    }
    if (header.status != UploadHeader::Accepted)
        return;

    const FileSnapshot after = snapshot(header.targetPath);
    const bool completed = !model.mayWait && reply.isEmpty();
    if (completed) {
        // Exactly the announced bytes, and no temporary file left beside the target.
        FUZZ_CHECK(after.exists && after.content == model.content.left(header.size));
        QStringList expected = before.siblings;
        if (!before.exists)
            expected.append(QFileInfo(header.targetPath).fileName());
        expected.sort();
        QStringList siblings = after.siblings;
        siblings.sort();
        FUZZ_CHECK(siblings == expected);
    } else {
        // Cut short or refused: the target is exactly as it was.
        FUZZ_CHECK(after.exists == before.exists && after.content == before.content);
        FUZZ_CHECK(after.siblings == before.siblings);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    std::signal(SIGPIPE, SIG_IGN);
    harness = new Harness;
    if (!harness->root.isValid())
        abort();
    harness->share = harness->root.filePath(QStringLiteral("share"));
    harness->archives = harness->root.filePath(QStringLiteral("archives"));
    qputenv("TMPDIR", QFile::encodeName(harness->archives));
    buildFixture();
    qInstallMessageHandler(quietMessages);

    harness->server = new ObservedServer;
    if (!harness->server->isListening()) {
        fprintf(stderr, "the share server cannot listen on port %d\n", ServerPort);
        abort();
    }
    harness->server->setPassword(SharePassword);
    // Wrong passwords come from this one address all the time: slowed, but barely.
    FileSharingServer::setWrongPasswordDelaysForTests(1, 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<QByteArray> arrivals = splitIntoArrivals(data, size);
    for (QByteArray &arrival : arrivals)
        arrival = confined(arrival);
    const bool upload = !arrivals.isEmpty() && holdsUploadMarker(arrivals.first());
    const UploadModel model = upload ? modelUpload(arrivals) : UploadModel();
    const FileSnapshot before = upload && model.header.status == UploadHeader::Accepted
        ? snapshot(model.header.targetPath)
        : FileSnapshot();

    const int fd = connectToServer();
    QByteArray reply;
    bool closed = false;
    for (const QByteArray &arrival : arrivals) {
        if (closed)
            break;
        if (!sendAll(fd, arrival))
            break;
        pump();
        closed = drain(fd, reply);
    }

    // The server may stay silent only on an upload that is still due; everything else is
    // answered, and every answer ends with the close.
    const bool mayWait = arrivals.isEmpty() || (upload && model.mayWait);
    QElapsedTimer timer;
    timer.start();
    while (!closed && (!mayWait || timer.elapsed() < 2)) {
        if (timer.elapsed() > ReplyDeadlineMs) {
            fprintf(stderr, "no close after %d ms; reply so far: %s\n", ReplyDeadlineMs,
                reply.left(200).toPercentEncoding(" /|:").constData());
            abort();
        }
        pump();
        closed = drain(fd, reply);
    }
    ::close(fd);
    while (harness->server->connectionOpen()) {
        FUZZ_CHECK(timer.elapsed() < ReplyDeadlineMs);
        pump();
    }

    FUZZ_CHECK(isProtocolReply(reply));
    if (upload)
        checkUpload(model, before, reply);
    else if (!arrivals.isEmpty())
        checkAnswer(arrivals.first(), reply);
    else
        FUZZ_CHECK(reply.isEmpty());

    if (upload || reply.endsWith("_compressed.zip"))
        buildFixture();
    return 0;
}
