#pragma once

#include <QHash>
#include <QHostAddress>
#include <QSet>

#include <deque>
#include <vector>

// Slows password guessing per peer address. After a few wrong passwords from an address, the
// verdicts on its passwords are given one at a time, and every further wrong one holds its reply
// and the address's next verdict back for longer, up to a bound. Verdicts are made when a request
// arrives but given only in turn, so that neither many connections at once nor the time of a
// reply tell a guesser more than one verdict per turn. Time comes from the caller, in
// milliseconds of a monotonic clock.
class GuessLimiter
{
public:
    struct Limits
    {
        int freeFailures = 5;
        qint64 firstDelayMs = 250;
        qint64 maxDelayMs = 2000;
        // Verdicts of one address that wait for their turn.
        int maxWaiting = 8;
        // Quiet time after which an address's failures are forgotten.
        qint64 forgetAfterMs = 10 * 60 * 1000;
        int maxAddresses = 4096;
    };

    struct Turn
    {
        quint64 id = 0;
        bool passwordRight = false;
        qint64 replyDelayMs = 0;
        // The first reply that this address gets late.
        bool slowingStarts = false;
    };

    GuessLimiter();
    explicit GuessLimiter(const Limits &limits);

    void setDelays(qint64 firstDelayMs, qint64 maxDelayMs);

    // Peers seen through an IPv6 socket as IPv4-mapped addresses are the IPv4 ones.
    static QHostAddress addressOf(const QHostAddress &peer);

    // Queues the verdict on a request's password; false when too many of the address's verdicts
    // wait already.
    bool add(quint64 id, const QHostAddress &peer, bool passwordRight, qint64 nowMs);
    // Takes back a verdict whose request has gone before its turn: it costs its address nothing.
    void remove(quint64 id);
    // The verdicts whose turn has come by nowMs, each address's in the order they came.
    std::vector<Turn> takeDue(qint64 nowMs);
    // When the next waiting verdict is due, or -1 when none waits.
    qint64 nextDueMs() const;

private:
    struct Waiting
    {
        quint64 id;
        bool passwordRight;
    };
    struct Address
    {
        int failures = 0;
        qint64 readyAt = 0;
        qint64 lastFailureAt = 0;
        std::deque<Waiting> waiting;
    };

    qint64 delayAfter(int failures) const;
    void giveTurns(Address &address, qint64 nowMs, std::vector<Turn> &turns);
    bool makeRoom();

    Limits m_limits;
    QHash<QHostAddress, Address> m_addresses;
    // Addresses with verdicts waiting.
    QSet<QHostAddress> m_busy;
    QHash<quint64, QHostAddress> m_waitingIds;
};
