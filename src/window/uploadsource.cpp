#include "uploadsource.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UploadSource {

namespace {

QString cannotOpen(const QString &path)
{
    return QStringLiteral("[ERROR] Cannot open file: ") + path;
}

QString refused(const QString &path, const QString &reason)
{
    return QStringLiteral("[ERROR] Cannot upload ") + path + QStringLiteral(": ") + reason;
}

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a named pipe (FIFO), not a regular file");
    if (S_ISCHR(mode))
        return QStringLiteral("it is a character device, not a regular file");
    if (S_ISBLK(mode))
        return QStringLiteral("it is a block device, not a regular file");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a regular file");
    return QStringLiteral("it is not a regular file");
}

// A file that reports 0 bytes may still yield some (procfs, sysfs): the header cannot announce
// its size. Reads one byte at most, from an empty file none.
QString unknownSize(int fd)
{
    char probe;
    ssize_t got;
    do {
        got = ::read(fd, &probe, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return {};
    if (got < 0)
        return QStringLiteral("cannot read it: ") + QString::fromLocal8Bit(strerror(errno));
    return QStringLiteral("it reports a size of 0 bytes but has content, so its size is unknown");
}

} // namespace

QString open(QFile &file, const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    // A folder cannot be opened as a file, as before.
    if (::stat(native.constData(), &status) != 0 || S_ISDIR(status.st_mode))
        return cannotOpen(path);
    if (!S_ISREG(status.st_mode))
        return refused(path, kindOf(status.st_mode));
    // Should a FIFO take the file's place meanwhile, this open does not wait and fstat tells.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return cannotOpen(path);
    QString reason;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        reason = kindOf(status.st_mode);
    else if (status.st_size == 0)
        reason = unknownSize(fd);
    if (reason.isEmpty())
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (reason.isEmpty() && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return {};
    ::close(fd);
    return reason.isEmpty() ? cannotOpen(path) : refused(path, reason);
}

} // namespace UploadSource
