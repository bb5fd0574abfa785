#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

// What the window's downloads, uploads and archive downloads compute without a socket or a widget.
namespace Transfers {

// The text that reports a saved download, its size in MiB with two decimals.
QString savedText(const QString &fileName, qint64 size);

// A progress bar's percentage, truncated toward zero; -1 when total is no size to measure by.
int percent(qint64 done, qint64 total);

// The upload request's header, after which the file's bytes follow.
QByteArray uploadHeader(const QString &password, const QString &remoteFilePath, qint64 size);

// What an upload's connection ended with: empty for success, else the reason to report. reply is
// everything the server sent; complete tells whether every byte of the request was written.
QString uploadFailure(const QByteArray &reply, bool complete, const QString &socketError);

QByteArray archiveRequest(const QString &password, const QStringList &remotePaths);

// The name that the share server gives the archive asked for by archiveRequest with these paths:
// the base name of the one path it reads (up to a "|"; at the request's end without trailing
// white space) followed by "_compressed.zip", "archive" standing for an empty base name.
QString archiveName(const QStringList &remotePaths);

// An archive reply is a path: more than this is no reply of a share server.
inline constexpr qsizetype MaxArchiveReplySize = 64 * 1024;
QString oversizedArchiveReplyText();
// The box text when the reply zipPath names another archive than expectedName.
QString unexpectedArchiveText(const QString &zipPath, const QString &expectedName);

// The folder an archive is saved in: the local directory shown, or the download folder when the
// window shows none.
QString archiveDirectory(const QString &localDirectory, const QString &downloadDirectory);

// Whether name can be the name of a file in a folder: not empty, "." or "..", and without "/" or
// NUL, so that joined to a folder it names an entry of that folder itself.
bool isFileName(const QString &name);

// The target that a rename in the conflict dialog gives: newName in directory, or empty for a
// blank name or one that is no file name. The name is used as typed.
QString renamedTarget(const QString &directory, const QString &newName);
// The box text when renamedTarget refuses a name that was typed.
QString refusedRenameText(const QString &newName);

// Why path cannot go into a request as it stands, empty when it can. The protocol has no
// escapes: it cuts its fields at "|", trims white space from both ends of a request and of each
// upload header line, and an upload header line ends at a line feed.
QString unsendableReason(const QString &path);
// The log line of a transfer refused before any request: what was refused, the path, quoted so
// that white space at its end shows, and why.
QString refusedText(const QString &what, const QString &path, const QString &reason);

// Why a transfer does not write path, which another transfer of this window is writing.
QString inUseText(const QString &path);
// What tells uploads to one target on one server apart from others.
QString remoteTargetKey(const QString &host, quint16 port, const QString &remotePath);
// Why an upload that has sent every byte counts as failed when the server does not close within
// limit.
QString unconfirmedUploadText(std::chrono::milliseconds limit);

// The log line of a download that ends without a file.
QString downloadFailedText(const QString &fileName, const QString &reason);

// Why a download of announced bytes does not fit into available bytes; empty when it fits.
QString spaceShortfall(qint64 announced, qint64 available);

} // namespace Transfers
