#pragma once

#include <QString>

// The share server's own folder in the temporary directory, private to its user, for archives
// and staged uploads; it goes when the server goes. The server holds a lock on it while it
// lives, so that a later server can tell the folder of one that died, and remove it, from the
// folders of servers still running.
class ServerScratch
{
public:
    // Removes what servers of this user that are gone left in the temporary directory.
    ServerScratch();
    ~ServerScratch();

    ServerScratch(const ServerScratch &) = delete;
    ServerScratch &operator=(const ServerScratch &) = delete;

    // The folder, made anew if it has been removed meanwhile; empty when none can be made.
    QString path();
    // A new private folder in it, or empty.
    QString newFolder(const QString &prefix);

private:
    bool create();
    void release();
    static void removeFoldersOfServersGone(const QString &temporaryDirectory);

    QString m_path;
    int m_lock = -1;
};
