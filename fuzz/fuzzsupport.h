#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Splits a fuzz input into one to four arrivals: the first byte picks the count, the next bytes
// pick the cut points as fractions of the rest. Empty arrivals are dropped, since a peer cannot
// deliver nothing.
inline QList<QByteArray> splitIntoArrivals(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    const int count = 1 + data[0] % 4;
    const size_t cutBytes = std::min<size_t>(size - 1, count - 1);
    const QByteArray payload(
        reinterpret_cast<const char *>(data + 1 + cutBytes), qsizetype(size - 1 - cutBytes));

    QList<qsizetype> cuts;
    for (size_t i = 0; i < cutBytes; ++i)
        cuts.append(payload.size() * data[1 + i] / 256);
    std::sort(cuts.begin(), cuts.end());
    cuts.append(payload.size());

    QList<QByteArray> arrivals;
    qsizetype start = 0;
    for (qsizetype cut : cuts) {
        if (cut > start)
            arrivals.append(payload.mid(start, cut - start));
        start = cut;
    }
    return arrivals;
}

inline QByteArray joined(const QList<QByteArray> &arrivals)
{
    QByteArray all;
    for (const QByteArray &arrival : arrivals)
        all += arrival;
    return all;
}

// Aborts with a message that libFuzzer shows beside the input that broke the invariant.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "invariant failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);     \
            abort();                                                                               \
        }                                                                                          \
    } while (false)

// The debug line per request or reply, and the warnings about refused names, would drown the
// fuzzer's own output: only critical messages get through.
inline void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        fprintf(stderr, "%s\n", qPrintable(message));
}
