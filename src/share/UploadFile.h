#pragma once

#include <QSaveFile>
#include <QString>
#include <QTemporaryFile>

#include <memory>

// The target of one upload, which changes only once every announced byte has arrived. Where the
// folder takes a new file the upload goes through QSaveFile; where it takes none but the target
// itself is writable, the upload is staged in the server's own folder and copied over the
// target on completion, under an exclusive lock on the target.
class UploadFile
{
public:
    enum class Commit { Done, Failed, TryLater, Locked };

    // stagingDirectory: where a copy is staged when the target's folder takes no new file.
    bool open(const QString &path, const QString &stagingDirectory);
    bool write(const char *data, qint64 size);
    // TryLater: no descriptor is free. Locked: another writer holds the target's lock.
    Commit commit();
    // Drops what has been received; the target stays as it was.
    void discard();

private:
    Commit copyOverTarget();

    QString m_target;
    // Made only when needed: every connection has an UploadFile, and few of them upload.
    std::unique_ptr<QSaveFile> m_saveFile;
    std::unique_ptr<QTemporaryFile> m_staged;
};
