/*
 * Keeps, for each peer address, a count of wrong passwords and a queue of verdicts waiting for
 * their turn. add queues a verdict, takeDue hands out those whose address is ready, and remove
 * withdraws one whose request has gone. m_busy names the addresses with queued verdicts and
 * m_waitingIds maps each queued id to its address, so both change together with each queue. An
 * address with no failures is dropped once its queue empties.
 */
#include "GuessLimiter.h"

#include <algorithm>

GuessLimiter::GuessLimiter()
    : GuessLimiter(Limits())
{ }

GuessLimiter::GuessLimiter(const Limits &limits)
    : m_limits(limits)
{ }

void GuessLimiter::setDelays(qint64 firstDelayMs, qint64 maxDelayMs)
{
    m_limits.firstDelayMs = firstDelayMs;
    m_limits.maxDelayMs = maxDelayMs;
}

QHostAddress GuessLimiter::addressOf(const QHostAddress &peer)
{
    bool isIPv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : QHostAddress(peer.toIPv6Address());
}

bool GuessLimiter::add(quint64 id, const QHostAddress &peer, bool passwordRight, qint64 nowMs)
{
    const QHostAddress key = addressOf(peer);
    auto it = m_addresses.find(key);
    if (it == m_addresses.end()) {
        // A full table refuses a new address unless makeRoom can drop one.
        if (m_addresses.size() >= m_limits.maxAddresses && !makeRoom())
            return false;
        it = m_addresses.insert(key, Address());
    }
    Address &address = it.value();
    // Failures are forgotten only between queues: while verdicts wait, slowing goes on however old
    // the last failure is.
    if (address.waiting.empty() && nowMs - address.lastFailureAt >= m_limits.forgetAfterMs)
        address.failures = 0;
    // With the default maxWaiting of 8, a ninth waiting verdict is refused.
    if (qsizetype(address.waiting.size()) >= m_limits.maxWaiting)
        return false;
    address.waiting.push_back({id, passwordRight});
    m_waitingIds.insert(id, key);
    m_busy.insert(key);
    return true;
}

void GuessLimiter::remove(quint64 id)
{
    // The address's failures and readyAt stay as they were, so a withdrawn verdict costs nothing.
    const QHostAddress key = m_waitingIds.take(id);
    const auto it = m_addresses.find(key);
    if (it == m_addresses.end())
        return;
    std::deque<Waiting> &waiting = it->waiting;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                      [id](const Waiting &w) { return w.id == id; }),
        waiting.end());
    if (!waiting.empty())
        return;
    m_busy.remove(key);
    // An address with failures is kept so that its slowing still applies to later requests.
    if (it->failures == 0)
        m_addresses.erase(it);
}

std::vector<GuessLimiter::Turn> GuessLimiter::takeDue(qint64 nowMs)
{
    std::vector<Turn> turns;
    // Copied first, because the loop removes addresses from m_busy as their queues empty.
    const QList<QHostAddress> busy = m_busy.values();
    for (const QHostAddress &key : busy) {
        const auto it = m_addresses.find(key);
        // Every busy address is still in m_addresses, since makeRoom passes over addresses with
        // waiting verdicts.
        giveTurns(it.value(), nowMs, turns);
        if (!it->waiting.empty())
            continue;
        m_busy.remove(key);
        if (it->failures == 0)
            m_addresses.erase(it);
    }
    return turns;
}

qint64 GuessLimiter::nextDueMs() const
{
    // The earliest readyAt may lie in the past, which means a verdict is due now.
    qint64 next = -1;
    for (const QHostAddress &key : m_busy) {
        const qint64 readyAt = m_addresses.value(key).readyAt;
        if (next < 0 || readyAt < next)
            next = readyAt;
    }
    return next;
}

qint64 GuessLimiter::delayAfter(int failures) const
{
    if (failures <= m_limits.freeFailures)
        return 0;
    // With the defaults (5 free, 250 ms, 2000 ms cap), failure 6 waits 250, 7 waits 500, 8 waits
    // 1000, and 9 and later wait 2000; the 30 bounds the shift.
    const int doublings = std::min(failures - m_limits.freeFailures - 1, 30);
    return std::min(m_limits.firstDelayMs << doublings, m_limits.maxDelayMs);
}

void GuessLimiter::giveTurns(Address &address, qint64 nowMs, std::vector<Turn> &turns)
{
    // A right password leaves readyAt alone, and a free wrong one gets a zero delay, so either
    // lets the next verdict go in the same call; a delayed wrong one stops the loop.
    while (!address.waiting.empty() && address.readyAt <= nowMs) {
        const Waiting next = address.waiting.front();
        address.waiting.pop_front();
        m_waitingIds.remove(next.id);
        Turn turn;
        turn.id = next.id;
        turn.passwordRight = next.passwordRight;
        if (next.passwordRight) {
            address.failures = 0;
        } else {
            ++address.failures;
            address.lastFailureAt = nowMs;
            turn.replyDelayMs = delayAfter(address.failures);
            // True only for the first failure past the free ones (the sixth with the defaults),
            // and only when its delay is positive.
            turn.slowingStarts =
                turn.replyDelayMs > 0 && address.failures == m_limits.freeFailures + 1;
            address.readyAt = nowMs + turn.replyDelayMs;
        }
        turns.push_back(turn);
    }
}

// The address quiet for longest makes way; none does while all of them have verdicts waiting.
bool GuessLimiter::makeRoom()
{
    // The dropped address's failure record goes with it, so its slowing starts over if it comes
    // back.
    auto oldest = m_addresses.end();
    for (auto it = m_addresses.begin(); it != m_addresses.end(); ++it) {
        if (!it->waiting.empty())
            continue;
        if (oldest == m_addresses.end() || it->lastFailureAt < oldest->lastFailureAt)
            oldest = it;
    }
    if (oldest == m_addresses.end())
        return false;
    m_addresses.erase(oldest);
    return true;
}
