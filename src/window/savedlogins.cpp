#include "savedlogins.h"

#include "secretstore.h"

#include <QSettings>

#include <optional>

namespace {

class LoginGroup
{
public:
    LoginGroup()
        : m_settings(QStringLiteral("Quillbay"), QStringLiteral("LoginStorage"))
    {
        m_settings.beginGroup(QStringLiteral("logins"));
    }
    ~LoginGroup() { m_settings.endGroup(); }

    QSettings *operator->() { return &m_settings; }

    // Empty when the file took every change made through this group.
    QString writeError()
    {
        m_settings.sync();
        if (m_settings.status() == QSettings::NoError)
            return QString();
        return QStringLiteral("Cannot write the settings file %1.").arg(m_settings.fileName());
    }

private:
    QSettings m_settings;
};

} // namespace

namespace SavedLogins {

QStringList hosts()
{
    return LoginGroup()->childKeys();
}

Password find(const QString &host, SecretStore &secrets)
{
    QString plainForm;
    {
        LoginGroup logins;
        if (!logins->contains(host))
            return {};
        plainForm = logins->value(host).toString();
    }
    const SecretStore::Lookup lookup = secrets.lookUp(host);
    switch (lookup.status) {
    case SecretStore::Lookup::Found:
        return {lookup.password, QString()};
    case SecretStore::Lookup::NotFound:
        return {plainForm, QString()};
    case SecretStore::Lookup::Failed:
        break;
    }
    return {QString(), lookup.error};
}

bool isStorable(const QString &host)
{
    return !host.contains(QLatin1Char('/')) && !host.contains(QLatin1Char('\\'));
}

bool save(const QString &host, const QString &password, SecretStore &secrets, QString *error)
{
    if (!isStorable(host)) {
        *error = QStringLiteral("Cannot save a login for \"%1\": the settings file cannot keep a "
                                "host text holding \"/\" or \"\\\" as typed.")
                     .arg(host);
        return false;
    }
    // Listed first, so that no password reaches the secret store unlisted, and a file that
    // refuses the change leaves the host's earlier password where it was.
    std::optional<QVariant> before;
    {
        LoginGroup logins;
        if (logins->contains(host))
            before = logins->value(host);
        // Also replaces a password that the key held in plain form.
        logins->setValue(host, QString());
        *error = logins.writeError();
        if (!error->isEmpty())
            return false;
    }
    if (secrets.store(host, password))
        return true;
    *error = QStringLiteral("Cannot save the password: ") + secrets.errorString();
    LoginGroup logins;
    if (before)
        logins->setValue(host, *before);
    else
        logins->remove(host);
    logins.writeError(); // the save's own failure is the one to tell
    return false;
}

Cleared clear(SecretStore &secrets)
{
    Cleared cleared;
    LoginGroup logins;
    const QStringList listed = logins->childKeys();
    QStringList kept;
    // One bound for the whole clear, however many hosts are listed.
    const QDeadlineTimer deadline = secrets.newDeadline();
    for (const QString &host : listed) {
        if (!secrets.remove(host, deadline)) {
            kept << host;
            cleared.failures << host + QStringLiteral(": ") + secrets.errorString();
        }
    }
    // Keys below the group: the settings have cut the host text at its slashes, and dropped
    // doubled, leading and trailing ones, so the secret's host text is unknown.
    const QStringList allKeys = logins->allKeys();
    for (const QString &key : allKeys) {
        if (listed.contains(key))
            continue;
        secrets.remove(key, deadline);
        cleared.failures << key
                + QStringLiteral(": the settings file changed this host text when it was saved, so "
                                 "its password may stay in the secret store.");
    }
    logins->remove(QString());
    for (const QString &host : std::as_const(kept))
        logins->setValue(host, QString());
    cleared.settingsError = logins.writeError();
    return cleared;
}

} // namespace SavedLogins
