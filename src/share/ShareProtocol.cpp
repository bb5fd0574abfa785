/*
 * Turns the share protocol's text into decisions and back into bytes. parseRequest splits a
 * request line into kind, password and path; refusal and passwordMatches judge it; loggableRequest
 * strips the password for logs. parseUploadHeader reads an upload's header line and size line from
 * a buffer that may still be growing. The reply builders make indented JSON for the root and for
 * listings, plus the size line sent before a file. readReplyLine and downloadFailure judge a reply
 * on the receiving side, and archiveJob only prepares a zip run's arguments.
 */
#include "ShareProtocol.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ShareProtocol {

namespace {

const QString RootQuery = QStringLiteral("LIST|ROOT");
const QString ArchivePrefix = QStringLiteral("ZIP|");
const QString ListingPrefix = QStringLiteral("LIST|");

QByteArray indented(const QJsonDocument &document)
{
    return document.toJson(QJsonDocument::Indented);
}

QByteArray digest(const QString &text)
{
    // fromRawData copies nothing: the hash reads the string's UTF-16 code units while text is
    // alive, and it is always 32 bytes whatever the length.
    const auto bytes = QByteArray::fromRawData(
        reinterpret_cast<const char *>(text.utf16()), text.size() * qsizetype(sizeof(char16_t)));
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

Request parseRequest(const QByteArray &bytes)
{
    Request request;
    request.text = QString::fromUtf8(bytes).trimmed();
    // This is matched whole, before the prefixes, so only the exact text is a root query and it
    // carries no password; "LIST|ROOT|x" is a listing with password "ROOT".
    if (request.text == RootQuery) {
        request.kind = RequestKind::Root;
        return request;
    }

    // A file request is "password|path", while the other kinds put the password second. Fields
    // after the path are ignored, so a path holding '|' is cut there: "ZIP|pw|a|b" asks for "a".
    const QStringList fields = request.text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    qsizetype passwordField = 0;
    if (request.text.startsWith(ArchivePrefix)) {
        request.kind = RequestKind::Archive;
        passwordField = 1;
        // For example, "ZIP|pw" has only two fields, so it gets InvalidZipFormat and its password
        // and path stay empty.
        if (fields.size() < 3)
            request.formatError = InvalidZipFormat;
    } else if (request.text.startsWith(ListingPrefix)) {
        request.kind = RequestKind::Listing;
        passwordField = 1;
        if (fields.size() < 3)
            request.formatError = InvalidListFormat;
    } else {
        request.kind = RequestKind::File;
        if (fields.size() < 2)
            request.formatError = UnrecognizedCommand;
    }
    if (request.formatError.isEmpty()) {
        request.password = fields.at(passwordField);
        request.path = fields.at(passwordField + 1);
    }
    return request;
}

QByteArray refusal(const Request &request, const QString &sharePassword)
{
    // An empty result means the request may be answered. A format error comes first, so a
    // malformed request is never compared with the password.
    if (!request.formatError.isEmpty())
        return request.formatError;
    if (request.kind != RequestKind::Root && !passwordMatches(sharePassword, request.password))
        return InvalidPassword;
    return {};
}

bool testsPassword(const Request &request)
{
    // True exactly where refusal would compare the password.
    return request.formatError.isEmpty() && request.kind != RequestKind::Root;
}

bool passwordMatches(const QString &sharePassword, const QString &given)
{
    // With no share password set, every password fails, an empty one too, so only root queries
    // pass refusal.
    if (sharePassword.isEmpty())
        return false;
    // Comparing digests keeps the time independent of the texts' lengths and contents.
    const QByteArray expected = digest(sharePassword);
    const QByteArray actual = digest(given);
    // Differences are OR-ed over all 32 bytes with no early exit, so the loop runs the same length
    // on any mismatch.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected.at(i) ^ actual.at(i));
    return difference == 0;
}

QString loggableRequest(const QString &requestText)
{
    // Texts without '|' have no password field and are logged unchanged.
    if (requestText == RootQuery || !requestText.contains(QLatin1Char('|')))
        return requestText;
    QStringList fields = requestText.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    const bool passwordSecond =
        requestText.startsWith(ArchivePrefix) || requestText.startsWith(ListingPrefix);
    // For example, "ZIP|pw|/home" is logged as "ZIP|/home", and "pw|/etc/x" as "/etc/x".
    fields.removeAt(passwordSecond ? 1 : 0);
    return fields.join(QLatin1Char('|'));
}

bool isFileSystemPath(const QString &path)
{
    // A path holding a NUL character names no file, so listingReply reports it missing.
    return !path.contains(QChar(u'\0'));
}

QString fileSystemName(const QString &path)
{
    // Qt takes a leading ':' for a resource path; ":x" becomes "./:x", which names the same file
    // in the working directory.
    return path.startsWith(QLatin1Char(':')) ? QStringLiteral("./") + path : path;
}

bool holdsUploadMarker(const QByteArray &buffer)
{
    return buffer.contains(UploadMarker);
}

UploadHeader parseUploadHeader(const QByteArray &buffer, const QString &sharePassword)
{
    UploadHeader header;
    const qsizetype firstNewline = buffer.indexOf('\n');
    const qsizetype secondNewline = firstNewline < 0 ? -1 : buffer.indexOf('\n', firstNewline + 1);
    // Past the bound, however the bytes arrive.
    if (secondNewline < 0 ? buffer.size() >= MaxUploadHeaderSize
                          : secondNewline >= MaxUploadHeaderSize) {
        header.status = UploadHeader::Refused;
        header.error = InvalidUploadHeader;
        return header;
    }
    // Neither line is whole yet, so the header keeps its default status.
    if (secondNewline < 0)
        return header;

    const QByteArray headerLine = buffer.left(firstNewline).trimmed();
    const QByteArray fileSizeLine =
        buffer.mid(firstNewline + 1, secondNewline - firstNewline - 1).trimmed();
    // The header line is "password|UPLOAD|path", and fields past the third are ignored.
    const QList<QByteArray> parts = headerLine.split('|');

    header.status = UploadHeader::Refused;
    if (parts.size() < 3 || parts.at(1) != "UPLOAD") {
        header.error = InvalidUploadHeader;
        return header;
    }
    // This is set before the comparison, so a right password counts as tested just as a wrong one
    // does; headers refused for their form are not tested.
    header.passwordTested = true;
    if (!passwordMatches(sharePassword, QString::fromUtf8(parts.at(0)))) {
        header.error = InvalidPassword;
        return header;
    }
    if (!fileSizeLine.startsWith(SizeHeaderPrefix)) {
        header.error = MissingFileSize;
        return header;
    }
    bool ok = false;
    // sizeof minus one skips the prefix but not its terminating NUL. A size that is not a decimal
    // number, or is negative, is refused.
    header.size = fileSizeLine.mid(qsizetype(sizeof(SizeHeaderPrefix) - 1)).toLongLong(&ok, 10);
    if (!ok || header.size < 0) {
        header.error = InvalidFileSize;
        return header;
    }

    header.status = UploadHeader::Accepted;
    // contentOffset points just past the size line, so any bytes after it in the buffer are
    // already file content.
    header.targetPath = fileSystemName(QDir::cleanPath(QString::fromUtf8(parts.at(2))));
    header.contentOffset = secondNewline + 1;
    return header;
}

QByteArray sizeHeader(qint64 size)
{
    // A 1024-byte file, for example, is announced with the prefix and then "1024\n", the form that
    // readReplyLine reads back.
    return SizeHeaderPrefix + QByteArray::number(size) + '\n';
}

QByteArray rootReply()
{
    return indented(QJsonDocument(QJsonObject {{QStringLiteral("root"), QDir::rootPath()}}));
}

QByteArray missingDirectoryReply()
{
    return indented(QJsonDocument(
        QJsonObject {{QStringLiteral("error"), QStringLiteral("Directory does not exist")}}));
}

QByteArray listingReply(const QString &directory)
{
    const QDir dir(fileSystemName(QDir::cleanPath(directory)));
    // The NUL test runs on the text as given, before cleaning.
    if (!isFileSystemPath(directory) || !dir.exists())
        return missingDirectoryReply();

    QJsonArray fileList;
    // Without QDir::Hidden, hidden entries are left out. NoSort leaves the order to the file
    // system, and sizes are sent as decimal strings.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::NoSort);
    for (const QFileInfo &info : entries) {
        fileList.append(QJsonObject {
            {QStringLiteral("name"), info.fileName()},
            {QStringLiteral("isDir"), info.isDir()},
            {QStringLiteral("size"), QString::number(info.size())},
        });
    }
    return indented(QJsonDocument(fileList));
}

ArchiveJob archiveJob(
    const QString &targetPath, const QString &tempDirectory, const QString &scratchDirectory)
{
    const QFileInfo target(fileSystemName(targetPath));
    ArchiveJob job;
    job.baseName = target.fileName();
    // A target whose name is empty falls back to "archive".
    if (job.baseName.isEmpty())
        job.baseName = QStringLiteral("archive");
    // Joined by hand: QDir::filePath would take a name beginning with ":" for a resource path.
    job.zipPath = QDir::cleanPath(
        tempDirectory + QLatin1Char('/') + job.baseName + QStringLiteral("_compressed.zip"));
    // zip runs from the target's parent, so "/home/u/docs" gives docs_compressed.zip in
    // tempDirectory with entries under docs/. "-b" puts zip's own temporary file in
    // scratchDirectory.
    job.workingDirectory = target.absolutePath();
    // Behind "./" the name can be neither an option nor "-", which zip reads as its standard
    // input; zip names the entries without the "./".
    job.arguments = {QStringLiteral("-b"), scratchDirectory, QStringLiteral("-r"), job.zipPath,
        QStringLiteral("./") + job.baseName};
    return job;
}

ReplyLine readReplyLine(const QByteArray &line)
{
    ReplyLine reply;
    // The number is trimmed after its prefix. One that fails to parse, or is negative, gives
    // InvalidSizeHeader, and a line of neither kind keeps the default kind.
    if (line.startsWith(SizeHeaderPrefix)) {
        bool ok = false;
        reply.size =
            line.mid(qsizetype(sizeof(SizeHeaderPrefix) - 1)).trimmed().toLongLong(&ok, 10);
        // An empty file is announced with 0.
        reply.kind = ok && reply.size >= 0 ? ReplyLine::SizeHeader : ReplyLine::InvalidSizeHeader;
    } else if (line.startsWith(ErrorPrefix)) {
        reply.kind = ReplyLine::ErrorReply;
        // The error text keeps its prefix.
        reply.errorText = QString::fromUtf8(line).trimmed();
    }
    return reply;
}

QString downloadFailure(bool headerAccepted, qint64 received, qint64 announced)
{
    if (!headerAccepted)
        return QStringLiteral("Missing file size header");
    // An empty result means the download matched its announcement; 10 received of 12 gives
    // "Incomplete download: 10 of 12 bytes".
    if (received < announced)
        return QStringLiteral("Incomplete download: %1 of %2 bytes").arg(received).arg(announced);
    if (received > announced)
        return QStringLiteral("Download longer than announced: %1 of %2 bytes")
            .arg(received)
            .arg(announced);
    return {};
}

} // namespace ShareProtocol
