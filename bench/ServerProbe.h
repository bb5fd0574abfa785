#pragma once

#include <QtGlobal>

// Reads a running process's resident memory and open descriptors from /proc.
class ServerProbe
{
public:
    explicit ServerProbe(qint64 pid);

    bool isAlive() const;
    qint64 residentKiB() const; // VmRSS
    qint64 peakResidentKiB() const; // VmHWM
    int openDescriptors() const; // -1 when unreadable
    qint64 openFileLimit() const; // soft limit, -1 when unreadable
    double cpuSeconds() const; // user and system, -1 when unreadable

private:
    qint64 statusField(const char *name) const;

    qint64 m_pid;
};
