#include "savedlogins.h"

#include "secretstore.h"

#include <QSettings>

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

bool save(const QString &host, const QString &password, SecretStore &secrets, QString *error)
{
    if (!secrets.store(host, password)) {
        *error = secrets.errorString();
        return false;
    }
    LoginGroup logins;
    // Also replaces a password that the key held in plain form.
    logins->setValue(host, QString());
    *error = logins.writeError();
    return error->isEmpty();
}

Cleared clear(SecretStore &secrets)
{
    Cleared cleared;
    LoginGroup logins;
    const QStringList listed = logins->childKeys();
    QStringList kept;
    for (const QString &host : listed) {
        if (!secrets.remove(host)) {
            kept << host;
            cleared.failures << host + QStringLiteral(": ") + secrets.errorString();
        }
    }
    logins->remove(QString());
    for (const QString &host : std::as_const(kept))
        logins->setValue(host, QString());
    cleared.settingsError = logins.writeError();
    return cleared;
}

} // namespace SavedLogins
