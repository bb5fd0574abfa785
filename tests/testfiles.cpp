/*
 * File helpers for tests, plus a FIFO whose writer thread blocks in open until a reader appears
 * and then closes at once, so the reader sees end of file.
 */
#include "testfiles.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFiles {

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // QVERIFY returns from this helper on failure, after recording it; the calling test goes on.
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run.
    QRandomGenerator generator(42);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

Fifo::Fifo(const QString &path)
    : m_path(QFile::encodeName(path))
{
    if (::mkfifo(m_path.constData(), 0600) != 0)
        return;
    m_writer = std::thread([path = m_path] {
        const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    });
}

Fifo::~Fifo()
{
    if (!made())
        return;
    // A reader of its own releases a writer that nobody else has.
    const int fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_writer.join();
    if (fd >= 0)
        ::close(fd);
}

} // namespace TestFiles
