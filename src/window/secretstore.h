#pragma once

#include <QString>

#include <chrono>

namespace QKeychain {
class Job;
}

// The desktop's secret store (the Secret Service of GNOME Keyring, or KWallet), reached through
// QtKeychain: one entry per saved host, filed under the host text. Every call waits for the
// store's answer, but never longer than the bound; a store that does not answer in time counts as
// failed.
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
    // A host without an entry counts as removed.
    bool remove(const QString &host);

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
    Outcome run(QKeychain::Job *job);
    bool failed(const Outcome &outcome);

    std::chrono::milliseconds m_bound;
    QString m_error;
};
