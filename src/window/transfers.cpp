#include "transfers.h"

#include "windowpaths.h"

#include <cmath>

namespace Transfers {

namespace {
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
    if (total <= 0)
        return -1;
    return int(std::trunc(double(done) * 100.0 / double(total)));
}

QByteArray uploadHeader(const QString &password, const QString &remoteFilePath, qint64 size)
{
    return (password + QStringLiteral("|UPLOAD|") + remoteFilePath + QStringLiteral("\nFILESIZE:")
        + QString::number(size) + QLatin1Char('\n'))
        .toUtf8();
}

QString uploadFailure(const QByteArray &reply, bool complete, const QString &socketError)
{
    if (reply.startsWith(ErrorPrefix))
        return QString::fromUtf8(reply).trimmed();
    return complete ? QString() : socketError;
}

QByteArray archiveRequest(const QString &password, const QStringList &remotePaths)
{
    return (
        QStringLiteral("ZIP|") + password + QLatin1Char('|') + remotePaths.join(QLatin1Char('|')))
        .toUtf8();
}

QString archiveSavePath(
    const QString &localDirectory, const QString &downloadDirectory, const QString &zipPath)
{
    const QString directory = localDirectory.isEmpty() ? downloadDirectory : localDirectory;
    return WindowPaths::join(directory, WindowPaths::fileName(zipPath));
}

QString renamedTarget(const QString &directory, const QString &newName)
{
    if (newName.trimmed().isEmpty())
        return {};
    return WindowPaths::join(directory, newName);
}

} // namespace Transfers
