#include "UploadFile.h"

#include "ShareProtocol.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qsizetype CopyChunkSize = 256 * 1024;

bool outOfDescriptors()
{
    return errno == EMFILE || errno == ENFILE;
}

bool copyAll(int from, int to, qint64 size)
{
    QByteArray chunk(CopyChunkSize, Qt::Uninitialized);
    for (qint64 offset = 0; offset < size;) {
        const ssize_t n =
            ::pread(from, chunk.data(), size_t(qMin<qint64>(size - offset, chunk.size())), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::pwrite(to, chunk.constData() + written, size_t(n - written), offset + written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            written += w;
        }
        offset += n;
    }
    return ::ftruncate(to, size) == 0;
}

} // namespace

bool UploadFile::open(const QString &path, const QString &stagingDirectory)
{
    if (path.isEmpty() || !ShareProtocol::isFileSystemPath(path))
        return false;
    const QFileInfo target(path);
    // Only a regular file is replaced: never a directory, a device or a FIFO.
    if (target.exists() && !target.isFile())
        return false;
    // Replacing the file through a temporary would get around its own permissions.
    if (target.exists() && !target.isWritable())
        return false;
    m_target = path;
    m_saveFile = std::make_unique<QSaveFile>(path);
    m_saveFile->setDirectWriteFallback(false);
    if (m_saveFile->open(QIODevice::WriteOnly))
        return true;
    m_saveFile.reset();
    // A folder that takes no new file still lets its writable files be rewritten in place.
    if (!target.exists() || stagingDirectory.isEmpty())
        return false;
    m_staged =
        std::make_unique<QTemporaryFile>(stagingDirectory + QStringLiteral("/upload-XXXXXX"));
    if (!m_staged->open())
        m_staged.reset();
    return m_staged != nullptr;
}

bool UploadFile::write(const char *data, qint64 size)
{
    QFileDevice &file = m_staged ? static_cast<QFileDevice &>(*m_staged) : *m_saveFile;
    if (file.write(data, size) == size)
        return true;
    if (!m_staged)
        m_saveFile->cancelWriting();
    return false;
}

UploadFile::Commit UploadFile::commit()
{
    if (!m_staged)
        return m_saveFile->commit() ? Commit::Done : Commit::Failed;
    return copyOverTarget();
}

// An uncommitted QSaveFile removes its temporary file as it goes, as a QTemporaryFile does.
void UploadFile::discard()
{
    m_saveFile.reset();
    m_staged.reset();
}

UploadFile::Commit UploadFile::copyOverTarget()
{
    if (!m_staged->flush())
        return Commit::Failed;
    const int target =
        ::open(QFile::encodeName(m_target).constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (target < 0)
        return outOfDescriptors() ? Commit::TryLater : Commit::Failed;
    // Two completions never interleave their bytes, here or in another process that locks too.
    Commit result = Commit::Failed;
    struct stat status;
    if (::flock(target, LOCK_EX | LOCK_NB) != 0)
        result = errno == EWOULDBLOCK ? Commit::Locked : Commit::Failed;
    else if (::fstat(target, &status) == 0 && S_ISREG(status.st_mode)
        && copyAll(int(m_staged->handle()), target, m_staged->size()))
        result = Commit::Done;
    ::close(target);
    return result;
}
