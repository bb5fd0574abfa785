/*
 * Builds request bytes and user-facing texts for transfers, and checks names and paths before any
 * request goes out. Several helpers copy how the server parses a request (fields cut at "|", white
 * space trimmed, header lines ending at a line feed), so that what the window predicts matches
 * what the server does.
 */
#include "transfers.h"

#include "windowpaths.h"

#include <QDir>

#include <algorithm>
#include <cmath>

namespace Transfers {

namespace {
// Sizes are divided by 2^20 but labelled "MB": 1048576 bytes show as "1.00 MB".
constexpr double BytesPerMiB = 1048576.0;
constexpr char ErrorPrefix[] = "ERROR:";
} // namespace

QString savedText(const QString &fileName, qint64 size)
{
    return QStringLiteral("%1 saved successfully (%2 MB)")
        .arg(fileName)
        .arg(double(size) / BytesPerMiB, 0, 'f', 2);
}

int percent(qint64 done, qint64 total)
{
    // A zero or negative total gives -1. Otherwise 1 of 3 gives 33.3, truncated to 33; done above
    // total is not clamped, so it can exceed 100.
    if (total <= 0)
        return -1;
    return int(std::trunc(double(done) * 100.0 / double(total)));
}

QByteArray uploadHeader(const QString &password, const QString &remoteFilePath, qint64 size)
{
    // Password "pw", path "/a/b.txt" and size 5 give "pw|UPLOAD|/a/b.txt\nFILESIZE:5\n" in UTF-8.
    return (password + QStringLiteral("|UPLOAD|") + remoteFilePath + QStringLiteral("\nFILESIZE:")
        + QString::number(size) + QLatin1Char('\n'))
        .toUtf8();
}

QString uploadFailure(const QByteArray &reply, bool complete, const QString &socketError)
{
    // A server error wins even when every byte was written, and its text is reported trimmed.
    if (reply.startsWith(ErrorPrefix))
        return QString::fromUtf8(reply).trimmed();
    // A complete upload without an error reply succeeds even if the reply is empty.
    return complete ? QString() : socketError;
}

QByteArray archiveRequest(const QString &password, const QStringList &remotePaths)
{
    // Password "pw" with paths "/a" and "/b" gives "ZIP|pw|/a|/b".
    return (
        QStringLiteral("ZIP|") + password + QLatin1Char('|') + remotePaths.join(QLatin1Char('|')))
        .toUtf8();
}

QString archiveName(const QStringList &remotePaths)
{
    // Split and trimmed as the server reads the request.
    const QString text = (QStringLiteral("ZIP||") + remotePaths.join(QLatin1Char('|'))).trimmed();
    // The empty field in place of the password keeps the first path at field 2. For paths "/d/x "
    // and "/e" this gives "/d/x " and "x _compressed.zip", while "/d/x " alone is trimmed to
    // "/d/x" and gives "x_compressed.zip". An empty list or a path ending in "/" gives "archive".
    const QString path = text.section(QLatin1Char('|'), 2, 2);
    QString baseName = WindowPaths::fileName(path);
    if (baseName.isEmpty())
        baseName = QStringLiteral("archive");
    return baseName + QStringLiteral("_compressed.zip");
}

QString oversizedArchiveReplyText()
{
    return QStringLiteral("The server's reply is longer than %1 bytes.").arg(MaxArchiveReplySize);
}

QString unexpectedArchiveText(const QString &zipPath, const QString &expectedName)
{
    return QStringLiteral("The server named another archive: %1 (expected %2)")
        .arg(zipPath, expectedName);
}

QString archiveDirectory(const QString &localDirectory, const QString &downloadDirectory)
{
    return localDirectory.isEmpty() ? downloadDirectory : localDirectory;
}

bool isFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

QString renamedTarget(const QString &directory, const QString &newName)
{
    // A blank name such as "  " is refused, but " x" passes with its space kept.
    if (newName.trimmed().isEmpty() || !isFileName(newName))
        return {};
    return WindowPaths::join(directory, newName);
}

QString refusedRenameText(const QString &newName)
{
    return QStringLiteral("Not a file name: \"%1\". The transfer is cancelled.").arg(newName);
}

QString unsendableReason(const QString &path)
{
    // The checks run in order and only the first matching reason is returned.
    if (path.contains(QLatin1Char('|')))
        return QStringLiteral("a request cannot carry \"|\" in a name");
    // C0 controls, DEL and the C1 range 0x80 to 0x9f.
    const bool control = std::any_of(path.cbegin(), path.cend(),
        [](QChar c) { return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f); });
    if (control)
        return QStringLiteral("a request cannot carry a control character in a name");
    if (!path.isEmpty() && path.back().isSpace())
        return QStringLiteral("a request cannot carry white space at the end of a name");
    // A lone surrogate would go out as another character.
    if (QString::fromUtf8(path.toUtf8()) != path)
        return QStringLiteral("a request cannot carry a name that is not valid Unicode");
    return {};
}

QString refusedText(const QString &what, const QString &path, const QString &reason)
{
    return QStringLiteral("%1: \"%2\": %3").arg(what, path, reason);
}

QString inUseText(const QString &path)
{
    return QStringLiteral("another transfer of this window is writing ") + path;
}

QString remoteTargetKey(const QString &host, quint16 port, const QString &remotePath)
{
    // cleanPath makes "/a//b/" and "/a/b" one key, such as "h:9000|/a/b".
    return QStringLiteral("%1:%2|%3").arg(host).arg(port).arg(QDir::cleanPath(remotePath));
}

QString unconfirmedUploadText(std::chrono::milliseconds limit)
{
    return QStringLiteral("the server did not finish the upload within %1 s")
        .arg(std::chrono::duration<double>(limit).count(), 0, 'g', 3);
}

QString downloadFailedText(const QString &fileName, const QString &reason)
{
    return QStringLiteral("[DOWNLOAD] Failed: ") + fileName + QStringLiteral(": ") + reason;
}

QString spaceShortfall(qint64 announced, qint64 available)
{
    // An exact fit passes; a negative available count is shown as 0.
    if (announced <= available)
        return {};
    return QStringLiteral("not enough free space (needs %1 bytes, %2 available)")
        .arg(announced)
        .arg(qMax<qint64>(available, 0));
}

} // namespace Transfers
