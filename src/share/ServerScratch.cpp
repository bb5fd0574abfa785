#include "ServerScratch.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Prefix = QStringLiteral("tidelock-server-");
// Made under this name, and renamed to the prefix only once it is locked and marked, so that no
// later server takes a folder being set up for the folder of one that died.
const QString SetUpPrefix = QStringLiteral("tidelock-setup-");
const QString Marker = QStringLiteral(".tidelock-server");

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isMarked(const QString &folder)
{
    struct stat status;
    return ::lstat(QFile::encodeName(folder + QLatin1Char('/') + Marker).constData(), &status) == 0
        && S_ISREG(status.st_mode);
}

bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the name was free a moment ago.
    struct stat status;
    if (::lstat(to.constData(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && ::rename(from.constData(), to.constData()) == 0;
}

} // namespace

ServerScratch::ServerScratch()
{
    removeFoldersOfServersGone(QDir::tempPath());
    create();
}

ServerScratch::~ServerScratch()
{
    release();
}

QString ServerScratch::path()
{
    struct stat held;
    struct stat named;
    if (m_lock >= 0 && ::fstat(m_lock, &held) == 0
        && ::lstat(QFile::encodeName(m_path).constData(), &named) == 0 && sameFile(held, named))
        return m_path;
    // Removed meanwhile (a cleaner of the temporary directory, say): whatever now has the name is
    // not the server's.
    if (m_lock >= 0)
        ::close(m_lock);
    m_lock = -1;
    m_path.clear();
    create();
    return m_path;
}

QString ServerScratch::newFolder(const QString &prefix)
{
    const QString scratch = path();
    if (scratch.isEmpty())
        return {};
    QByteArray name = QFile::encodeName(scratch + QLatin1Char('/') + prefix + "XXXXXX");
    if (!::mkdtemp(name.data()))
        return {};
    return QFile::decodeName(name);
}

bool ServerScratch::create()
{
    const QString temp = QDir::tempPath();
    for (int attempt = 0; attempt < 8; ++attempt) {
        QByteArray setUp = QFile::encodeName(temp + QLatin1Char('/') + SetUpPrefix + "XXXXXX");
        if (!::mkdtemp(setUp.data()))
            return false;
        const QString setUpPath = QFile::decodeName(setUp);
        const int lock = ::open(setUp.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        QFile marker(setUpPath + QLatin1Char('/') + Marker);
        const bool ready = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0
            && marker.open(QIODevice::WriteOnly)
            && marker.write(QByteArray::number(qint64(::getpid())) + '\n') > 0;
        marker.close();
        const QString final = temp + QLatin1Char('/') + Prefix + setUpPath.right(6);
        if (ready && renameWithoutReplacing(setUp, QFile::encodeName(final))) {
            m_path = final;
            m_lock = lock;
            return true;
        }
        const bool taken = ready && errno == EEXIST;
        QDir(setUpPath).removeRecursively();
        if (lock >= 0)
            ::close(lock);
        if (!taken)
            return false;
    }
    return false;
}

void ServerScratch::release()
{
    if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
    if (m_lock >= 0)
        ::close(m_lock);
    m_lock = -1;
    m_path.clear();
}

// A folder is taken for a gone server's only when it is one that a server of this user made,
// marked, and not locked by a server still running: several servers of one user may share a
// temporary directory.
void ServerScratch::removeFoldersOfServersGone(const QString &temporaryDirectory)
{
    static const QRegularExpression madeByServer(
        QRegularExpression::anchoredPattern(Prefix + QStringLiteral("[A-Za-z0-9]{6}")));
    const QStringList names =
        QDir(temporaryDirectory)
            .entryList({Prefix + QLatin1Char('*')},
                QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!madeByServer.match(name).hasMatch())
            continue;
        const QString folder = temporaryDirectory + QLatin1Char('/') + name;
        const QByteArray encoded = QFile::encodeName(folder);
        const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held;
        struct stat named;
        if (::fstat(fd, &held) == 0 && held.st_uid == ::geteuid() && (held.st_mode & 07777) == 0700
            && isMarked(folder) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::lstat(encoded.constData(), &named) == 0 && sameFile(held, named))
            QDir(folder).removeRecursively();
        ::close(fd);
    }
}
