/*
 * Gives a local directory pane its drag and drop. A drag of the current file item carries that
 * file's URL, built from the directory that setCurrentLocalPath set last; a drop carrying a remote
 * path is accepted as a copy and becomes a download request into that same directory. Drags and
 * drops of any other kind go to the list widget base.
 */
#include "localfilelistwidget.h"

#include "paneitem.h"
#include "windowpaths.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

LocalFileListWidget::LocalFileListWidget(QWidget *parent)
    : QListWidget(parent)
{
    PaneItem::setUpDragAndDrop(this);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void LocalFileListWidget::setCurrentLocalPath(const QString &path)
{
    m_localPath = path;
}

QMimeData *LocalFileListWidget::mimeDataForCurrentItem() const
{
    const QListWidgetItem *item = currentItem();
    // Only items whose UserRole kind marks a file give a drag; directories and the ".." item give
    // none.
    if (!item || item->data(Qt::UserRole).toString() != PaneItem::FileKind)
        return nullptr;

    const QString fullPath = WindowPaths::join(m_localPath, item->text());
    auto *mimeData = new QMimeData;
    mimeData->setUrls({QUrl::fromLocalFile(fullPath)});
    return mimeData;
}

void LocalFileListWidget::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasFormat(PaneItem::RemotePathMimeType)) {
        PaneItem::acceptAsCopy(event);
        return;
    }
    QListWidget::dragEnterEvent(event);
}

void LocalFileListWidget::dragMoveEvent(QDragMoveEvent *event)
{
    // Enter and move both have to accept the remote path, or the drop never reaches dropEvent.
    if (event->mimeData()->hasFormat(PaneItem::RemotePathMimeType)) {
        PaneItem::acceptAsCopy(event);
        return;
    }
    QListWidget::dragMoveEvent(event);
}

void LocalFileListWidget::dropEvent(QDropEvent *event)
{
    const QMimeData *mimeData = event->mimeData();
    if (!mimeData->hasFormat(PaneItem::RemotePathMimeType)) {
        QListWidget::dropEvent(event);
        return;
    }
    // A remote file always lands in the directory shown, whatever item it was dropped on.
    const QString remotePath = QString::fromUtf8(mimeData->data(PaneItem::RemotePathMimeType));
    emit requestFileDownload(remotePath, m_localPath);
    PaneItem::acceptAsCopy(event);
}

void LocalFileListWidget::startDrag(Qt::DropActions)
{
    // A drag starts only when the current item is a file, whatever actions were offered.
    if (QMimeData *mimeData = mimeDataForCurrentItem())
        PaneItem::dragCopy(this, mimeData);
}
