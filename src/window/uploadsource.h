#pragma once

#include <QString>

class QFile;

// The local file that an upload reads: a regular file, a symbolic link followed, whose size the
// upload header can announce. Anything else would block the window (a FIFO waits for a writer
// when opened) or go up as something other than its bytes (a device, or a procfs file that
// reports no size).
namespace UploadSource {

// Opens path read-only into file; returns the log line that tells why nothing is sent, empty
// once file is open. What is no regular file is refused before it is opened.
QString open(QFile &file, const QString &path);

} // namespace UploadSource
