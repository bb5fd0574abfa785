#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The share protocol's messages, built and parsed without sockets so that they can be tested
// and fuzzed on their own.
namespace ShareProtocol {

inline constexpr quint16 ServerPort = 12345;

inline constexpr char UploadMarker[] = "|UPLOAD|";
// The longest upload header, both line feeds included: room for the longest path that the system
// opens (4096 bytes), a password and the size line. A peer cannot make the server hold more for
// a header that has not ended.
inline constexpr qsizetype MaxUploadHeaderSize = 6 * 1024;
inline constexpr char SizeHeaderPrefix[] = "FILESIZE:";
inline constexpr char ErrorPrefix[] = "ERROR:";

inline constexpr char InvalidUploadHeader[] = "ERROR: Invalid upload header\n";
inline constexpr char InvalidPassword[] = "ERROR: Invalid password.\n";
inline constexpr char MissingFileSize[] = "ERROR: Missing FILESIZE.\n";
inline constexpr char InvalidFileSize[] = "ERROR: Invalid file size.\n";
inline constexpr char CannotOpenForWriting[] = "ERROR: Cannot open file for writing.\n";
inline constexpr char InvalidZipFormat[] = "ERROR: Invalid ZIP format\n";
inline constexpr char CompressionFailed[] = "ERROR: Compression failed\n";
inline constexpr char InvalidListFormat[] = "ERROR: Invalid LIST format.\n";
inline constexpr char CannotOpenForReading[] = "ERROR: Cannot open file for reading.\n";
inline constexpr char UnrecognizedCommand[] = "ERROR: Unrecognized command.\n";

enum class RequestKind { Root, Archive, Listing, File };

struct Request
{
    RequestKind kind = RequestKind::File;
    QString text; // decoded and trimmed
    QString password;
    QString path;
    QByteArray formatError; // set when the request has too few fields
};

Request parseRequest(const QByteArray &bytes);

// The error reply that refuses the request before any file is touched, or empty.
QByteArray refusal(const Request &request, const QString &sharePassword);

// Whether the answer tells the peer if its password is right.
bool testsPassword(const Request &request);

// An empty share password admits nobody. Runs in time independent of where the texts differ.
bool passwordMatches(const QString &sharePassword, const QString &given);

// The request as a debug line may show it: without its password field.
QString loggableRequest(const QString &requestText);

// A NUL would cut the name short on its way to the file system.
bool isFileSystemPath(const QString &path);

// Qt takes a name beginning with ":" for a compiled-in resource; a peer always means a file.
QString fileSystemName(const QString &path);

bool holdsUploadMarker(const QByteArray &buffer);

struct UploadHeader
{
    enum Status { Incomplete, Refused, Accepted };
    Status status = Incomplete;
    QByteArray error;
    QString targetPath; // cleaned
    qint64 size = 0;
    qsizetype contentOffset = 0; // where the content starts in the buffer
    // The header got as far as the password test: its outcome tells whether the password is right.
    bool passwordTested = false;
};

// Reads and checks the two header lines at the start of buffer, in the protocol's order of tests;
// whether the target can be opened is left to the caller.
UploadHeader parseUploadHeader(const QByteArray &buffer, const QString &sharePassword);

QByteArray sizeHeader(qint64 size);
QByteArray rootReply();
QByteArray missingDirectoryReply();
QByteArray listingReply(const QString &directory);

struct ArchiveJob
{
    QString baseName;
    QString zipPath;
    QString workingDirectory;
    QStringList arguments;
};

// scratchDirectory takes zip's work file while it builds the archive.
ArchiveJob archiveJob(
    const QString &targetPath, const QString &tempDirectory, const QString &scratchDirectory);

// The first line of a file reply as the download client reads it, before any body byte. Pure
// and total over arbitrary bytes, so that it can be fuzzed.
struct ReplyLine
{
    enum Kind { SizeHeader, InvalidSizeHeader, ErrorReply, Other };
    Kind kind = Other;
    qint64 size = 0; // the number of a size header, also of a rejected one; 0 when it is none
    QString errorText; // an error reply without its line end
};

ReplyLine readReplyLine(const QByteArray &line);

// Why a download whose connection has ended is not delivered; empty when exactly the announced
// size arrived.
QString downloadFailure(bool headerAccepted, qint64 received, qint64 announced);

} // namespace ShareProtocol
