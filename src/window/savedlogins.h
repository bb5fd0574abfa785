#pragma once

#include <QString>
#include <QStringList>

class SecretStore;

// The saved logins: one key per host text in the group "logins" of the settings file, and each
// password in the secret store. Every call opens the settings anew, so it sees what the one
// before it wrote.
namespace SavedLogins {

// Sorted by character code, as the settings hand them out.
QStringList hosts();

struct Password
{
    QString password; // empty when there is none
    QString error; // the secret store's text when the lookup failed
};
// Only a listed host reaches the secret store; an entry there wins over a password that the key
// holds in plain form.
Password find(const QString &host, SecretStore &secrets);

// Whether the settings keep host as one key that comes back exactly as typed: they read "/" in a
// key as a group separator (and, on some platforms, "\"), and drop doubled, leading and
// trailing ones.
bool isStorable(const QString &host);

// Lists the host and stores the password in the secret store; on failure (also for a host that
// is not storable) the settings and the secret store are as they were, and error holds the text
// for the user.
bool save(const QString &host, const QString &password, SecretStore &secrets, QString *error);

struct Cleared
{
    QStringList failures; // one text per host whose password may stay in the secret store
    QString settingsError; // empty when the settings file took the change
};
// A host whose password cannot be removed stays listed, so that a later clear tries it again.
// A key that an earlier run stored under a host text with "/" no longer names the secret's
// host text: it is tried as it reads, always counted as a failure, and not kept. The secret
// store gets one bound for all hosts together.
Cleared clear(SecretStore &secrets);

} // namespace SavedLogins
