#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <chrono>

namespace QKeychain {
class Job;
}

// The desktop's secret store (the Secret Service of GNOME Keyring, or KWallet), reached through
// QtKeychain: one entry per saved host, filed under the host text. Every call waits for the
// store's answer, but never longer than the bound, nor past a deadline that several calls share;
// a store that does not answer in time counts as failed.
class SecretStore
{
public:
    static constexpr std::chrono::milliseconds DefaultBound {std::chrono::seconds(10)};

    struct Lookup
    {
        enum Status { Found, NotFound, Failed };
        Status status = NotFound;
        QString password;
        QString error;
    };

    explicit SecretStore(std::chrono::milliseconds bound = DefaultBound);

    // Replaces an earlier entry of the host.
    bool store(const QString &host, const QString &password);
    Lookup lookUp(const QString &host);
    // A host without an entry counts as removed. Past the deadline the store is not asked.
    bool remove(const QString &host, const QDeadlineTimer &deadline);

    // One bound from now, for calls that together must not wait longer than one call may.
    QDeadlineTimer newDeadline() const { return QDeadlineTimer(m_bound); }

    // The store's text for the last failed call.
    QString errorString() const { return m_error; }

private:
    struct Outcome
    {
        bool finished = false;
        int error = 0;
        QString errorString;
        QString password;
    };
    Outcome run(QKeychain::Job *job, const QDeadlineTimer &deadline);
    bool failed(const Outcome &outcome);

    std::chrono::milliseconds m_bound;
    QString m_error;
};
