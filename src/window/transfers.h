#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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

// Where the archive that the server made at zipPath is saved: the local directory shown, or the
// download folder when the window shows none.
QString archiveSavePath(
    const QString &localDirectory, const QString &downloadDirectory, const QString &zipPath);

// The target that a rename in the conflict dialog gives: newName in directory, or empty for a
// blank name. The name is used as typed.
QString renamedTarget(const QString &directory, const QString &newName);

} // namespace Transfers
