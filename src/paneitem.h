#pragma once

#include <QLatin1String>

// What both file panes and the window agree on: the kind each item carries as its
// Qt::UserRole data, and the drag format that names a file on the share server.
namespace PaneItem {

inline constexpr QLatin1String DirKind("dir");
inline constexpr QLatin1String FileKind("file");
inline constexpr QLatin1String ParentKind("..");

inline constexpr QLatin1String RemotePathMimeType("application/x-remote-path");

} // namespace PaneItem
