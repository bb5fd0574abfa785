#pragma once

#include <QString>

// How the window turns directories and names into paths, local and remote alike.
namespace WindowPaths {

// One "/" between directory and name, none added after a directory that ends in "/", an empty
// directory counting as "." and an absolute name unchanged. Unlike QDir::filePath, a name that
// begins with ":" is a plain relative name here, never a resource path.
QString join(const QString &directory, const QString &name);

// The last component of a path: the text after its last "/".
QString fileName(const QString &path);

// The remote directory that ".." leads to from remoteDir.
QString remoteParent(const QString &remoteDir);

// The remote directory that a double-click on the folder item name enters from remoteDir.
QString remoteFolder(const QString &remoteDir, const QString &name);

// Where the upload of localFilePath into remoteDir goes on the server.
QString uploadTarget(const QString &remoteDir, const QString &localFilePath);

// The remote directory that files dropped on the remote pane go to: the folder item they were
// dropped on, or the directory shown when folderName is empty.
QString dropDirectory(const QString &remoteDir, const QString &folderName);

// The port typed into the window: a decimal number from 0 to 65535, 0 for any other text.
quint16 portNumber(const QString &text);

} // namespace WindowPaths
