#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The files a load run asks the server for, and the exact replies it expects for them. The
// listing is written out here in the protocol's layout rather than taken from the server's code,
// so that a fault in one does not hide in the other.
class LoadFixture
{
public:
    struct SharedFile
    {
        QString path;
        QByteArray content;
    };

    bool create(const QString &workDirectory, qint64 bigFileSize, quint32 seed, QString *error);

    QString shareDirectory() const { return m_shareDirectory; }
    QString uploadDirectory() const { return m_uploadDirectory; }
    const QVector<SharedFile> &smallFiles() const { return m_smallFiles; }
    const SharedFile &bigFile() const { return m_bigFile; }
    const QByteArray &expectedListing() const { return m_expectedListing; }

private:
    bool writeFile(const SharedFile &file, QString *error) const;
    QByteArray listingOf(const QStringList &names) const;

    QString m_shareDirectory;
    QString m_uploadDirectory;
    QVector<SharedFile> m_smallFiles;
    SharedFile m_bigFile;
    QByteArray m_expectedListing;
};
