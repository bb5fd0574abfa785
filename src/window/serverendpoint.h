#pragma once

#include <QString>

// Where the window's requests go and the password that goes with them: taken together at Connect,
// so that a password reaches only the host and port it was given for.
struct ServerEndpoint
{
    QString host;
    quint16 port = 0;
    QString password;
};
