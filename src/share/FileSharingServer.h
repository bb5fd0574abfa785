#pragma once

#include <QTcpServer>

// Answers the share protocol on port 12345 of every local address, behind a share password.
class FileSharingServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit FileSharingServer(QObject *parent = nullptr);

    void setPassword(const QString &password);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    QString m_password;
};
