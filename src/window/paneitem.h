#pragma once

#include <QLatin1String>

class QListWidget;
class QString;
class QMimeData;
class QDropEvent;

// What both file panes and the window agree on: the kind each item carries as its
// Qt::UserRole data, and the drag format that names a file on the share server.
namespace PaneItem {

inline constexpr QLatin1String DirKind("dir");
inline constexpr QLatin1String FileKind("file");
inline constexpr QLatin1String ParentKind("..");

inline constexpr QLatin1String RemotePathMimeType("application/x-remote-path");

// Appends an item that shows text and carries kind, and nothing else.
void append(QListWidget *pane, const QString &text, QLatin1String kind);

// The drag and drop settings both panes start with.
void setUpDragAndDrop(QListWidget *pane);

// Takes a drag or drop as a copy, whatever the source proposed: a transfer never asks the source
// to delete its original.
void acceptAsCopy(QDropEvent *event);

// Runs a copy-only drag of mimeData, which the drag takes over, until it ends.
void dragCopy(QListWidget *pane, QMimeData *mimeData);

} // namespace PaneItem
