#include "secretstore.h"

#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <algorithm>

namespace {

const QString ServiceName = QStringLiteral("Tidelock");

QString describe(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return QString();
    case QKeychain::EntryNotFound:
        return QStringLiteral("The secret store holds no such entry.");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("The secret store could not delete the entry.");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("Access to the secret store was denied.");
    case QKeychain::AccessDenied:
        return QStringLiteral("The secret store refused access.");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("No secret store is available.");
    case QKeychain::NotImplemented:
        return QStringLiteral("The secret store does not support this.");
    case QKeychain::OtherError:
        break;
    }
    return QStringLiteral("The secret store failed.");
}

template<typename JobType>
JobType *newJob(const QString &host)
{
    // Parentless and self-deleting: a job that outlives its wait finishes on its own.
    auto *job = new JobType(ServiceName);
    job->setAutoDelete(true);
    // Without a store the password goes nowhere else, least of all into a plain file.
    job->setInsecureFallback(false);
    job->setKey(host);
    return job;
}

} // namespace

SecretStore::SecretStore(std::chrono::milliseconds bound)
    : m_bound(bound)
{ }

bool SecretStore::store(const QString &host, const QString &password)
{
    auto *job = newJob<QKeychain::WritePasswordJob>(host);
    job->setTextData(password);
    return !failed(run(job, newDeadline()));
}

SecretStore::Lookup SecretStore::lookUp(const QString &host)
{
    const Outcome outcome = run(newJob<QKeychain::ReadPasswordJob>(host), newDeadline());
    Lookup lookup;
    if (outcome.finished && outcome.error == QKeychain::EntryNotFound)
        return lookup;
    if (failed(outcome)) {
        lookup.status = Lookup::Failed;
        lookup.error = m_error;
        return lookup;
    }
    lookup.status = Lookup::Found;
    lookup.password = outcome.password;
    return lookup;
}

bool SecretStore::remove(const QString &host, const QDeadlineTimer &deadline)
{
    // Past the deadline a new job would only queue behind the one that did not answer.
    const Outcome outcome = deadline.hasExpired()
        ? Outcome()
        : run(newJob<QKeychain::DeletePasswordJob>(host), deadline);
    return (outcome.finished && outcome.error == QKeychain::EntryNotFound) || !failed(outcome);
}

SecretStore::Outcome SecretStore::run(QKeychain::Job *job, const QDeadlineTimer &deadline)
{
    Outcome outcome;
    QEventLoop loop;
    // The job deletes itself right after finished: take everything from it here.
    QObject::connect(
        job, &QKeychain::Job::finished, &loop, [&outcome, &loop](QKeychain::Job *done) {
            outcome.finished = true;
            outcome.error = done->error();
            outcome.errorString = done->errorString();
            if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
                outcome.password = read->textData();
            loop.quit();
        });
    const auto wait = std::min(
        m_bound, std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()));
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    job->start();
    // Keys typed meanwhile wait, so the host box cannot start a second lookup inside this one.
    if (!outcome.finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return outcome;
}

bool SecretStore::failed(const Outcome &outcome)
{
    if (!outcome.finished) {
        m_error = QStringLiteral("The secret store did not answer in time.");
        return true;
    }
    if (outcome.error == QKeychain::NoError)
        return false;
    m_error = outcome.errorString.isEmpty() ? describe(static_cast<QKeychain::Error>(outcome.error))
                                            : outcome.errorString;
    return true;
}
