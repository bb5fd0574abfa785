/*
 * Reads a process's state from Linux /proc files, keyed by the pid given at construction: liveness
 * from whether its status file exists, resident and peak memory from named lines of status,
 * descriptors by counting its fd directory, the soft open-file limit from limits, and CPU time
 * from stat. Every reader but isAlive returns -1 when its file cannot be opened or its field is
 * missing.
 */
#include "ServerProbe.h"

#include <QByteArray>
#include <QFile>

#include <cstring>
#include <dirent.h>
#include <unistd.h>

ServerProbe::ServerProbe(qint64 pid)
    : m_pid(pid)
{ }

bool ServerProbe::isAlive() const
{
    return QFile::exists(QStringLiteral("/proc/%1/status").arg(m_pid));
}

qint64 ServerProbe::residentKiB() const
{
    return statusField("VmRSS:");
}

qint64 ServerProbe::peakResidentKiB() const
{
    return statusField("VmHWM:");
}

int ServerProbe::openDescriptors() const
{
    const QByteArray path = "/proc/" + QByteArray::number(m_pid) + "/fd";
    DIR *dir = opendir(path.constData());
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Each open descriptor is one entry; the directory's own "." and ".." entries are not
        // counted.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    closedir(dir);
    return count;
}

qint64 ServerProbe::openFileLimit() const
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(m_pid));
    if (!limits.open(QIODevice::ReadOnly))
        return -1;
    const QByteArrayList lines = limits.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // The line holds the soft limit, the hard limit and the unit, so after collapsing blanks
        // the first word is the soft limit: "Max open files  1024  4096  files" gives 1024.
        if (line.startsWith("Max open files"))
            return line.mid(qstrlen("Max open files"))
                .simplified()
                .split(' ')
                .value(0)
                .toLongLong();
    }
    return -1;
}

double ServerProbe::cpuSeconds() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command's name, which is in parentheses and may hold blanks.
    const QByteArrayList fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // With the state as index 0, indexes 11 and 12 are user and system time in clock ticks; 250
    // plus 50 ticks at 100 per second gives 3.0 seconds.
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

qint64 ServerProbe::statusField(const char *name) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // /proc files report no size, so atEnd() cannot be trusted: read until the end instead.
    const QByteArrayList lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(name))
            return line.mid(qstrlen(name)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
