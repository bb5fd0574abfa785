/*
 * Path arithmetic on strings alone, with "/" as the only separator; nothing here touches the file
 * system.
 */
#include "windowpaths.h"

#include <QDir>

namespace WindowPaths {

QString join(const QString &directory, const QString &name)
{
    // An absolute name ignores the directory entirely.
    if (name.startsWith(QLatin1Char('/')))
        return name;
    const QString base = directory.isEmpty() ? QStringLiteral(".") : directory;
    if (name.isEmpty())
        return base;
    if (base.endsWith(QLatin1Char('/')))
        return base + name;
    return base + QLatin1Char('/') + name;
}

QString fileName(const QString &path)
{
    // Without a "/", lastIndexOf gives -1 and the whole path is returned; a path ending in "/"
    // gives an empty name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString remoteParent(const QString &remoteDir)
{
    if (remoteDir.isEmpty() || remoteDir == QLatin1String("/"))
        return QStringLiteral("/");
    QString path = remoteDir;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype lastSlashIndex = path.lastIndexOf(QLatin1Char('/'));
    // "/a/b/" becomes "/a/b" and gives "/a"; "/a" has its slash at 0 and gives "/", as does a name
    // without any slash.
    return lastSlashIndex > 0 ? path.left(lastSlashIndex) : QStringLiteral("/");
}

QString remoteFolder(const QString &remoteDir, const QString &name)
{
    // cleanPath resolves "..": "/a" with ".." gives "/".
    return QDir::cleanPath(remoteDir + QLatin1Char('/') + name);
}

QString uploadTarget(const QString &remoteDir, const QString &localFilePath)
{
    return join(remoteDir, fileName(localFilePath));
}

QString dropDirectory(const QString &remoteDir, const QString &folderName)
{
    return folderName.isEmpty() ? remoteDir : join(remoteDir, folderName);
}

quint16 portNumber(const QString &text)
{
    // A failed or out-of-range parse gives 0, so "70000" and "x" both give 0.
    return text.toUShort(nullptr, 10);
}

} // namespace WindowPaths
