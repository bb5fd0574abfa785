/*
 * The remote pane's drag and drop. Starting a drag on a file item exports its full remote path
 * under the pane's own MIME type. Local files dropped from outside become upload signals. Each
 * drag move records the folder item under the cursor, and the drop sends every file to that
 * recorded folder. setCurrentRemotePath must follow each new listing so that exported paths name
 * the directory shown.
 */
#include "remotefilelistwidget.h"

#include "paneitem.h"
#include "windowpaths.h"

#include <QDebug>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

RemoteFileListWidget::RemoteFileListWidget(QWidget *parent)
    : QListWidget(parent)
{
    PaneItem::setUpDragAndDrop(this);
    setAutoScroll(true);
}

void RemoteFileListWidget::setCurrentRemotePath(const QString &path)
{
    m_currentRemotePath = path;
}

QMimeData *RemoteFileListWidget::mimeDataForCurrentItem() const
{
    const QListWidgetItem *item = currentItem();
    // Folder and ".." items give null, so startDrag starts no drag for them.
    if (!item || item->data(Qt::UserRole).toString() != PaneItem::FileKind)
        return nullptr;

    // Joined with the last path that setCurrentRemotePath stored.
    const QString fullPath = WindowPaths::join(m_currentRemotePath, item->text());
    auto *mimeData = new QMimeData;
    mimeData->setData(PaneItem::RemotePathMimeType, fullPath.toUtf8());
    return mimeData;
}

void RemoteFileListWidget::dragEnterEvent(QDragEnterEvent *event)
{
    qDebug() << "[DRAG ENTER] mime:" << event->mimeData()->formats();
    // A drag of our own items carries no URLs, so it is refused here.
    if (event->mimeData()->hasUrls())
        PaneItem::acceptAsCopy(event);
    else
        event->ignore();
}

void RemoteFileListWidget::dragMoveEvent(QDragMoveEvent *event)
{
    const QListWidgetItem *item = itemAt(event->position().toPoint());
    // Any other item, or empty space, clears the target, so the files go to the directory shown.
    if (item && item->data(Qt::UserRole).toString() == PaneItem::DirKind)
        currentDropTargetPath = item->text();
    else
        currentDropTargetPath.clear();
    PaneItem::acceptAsCopy(event);
}

void RemoteFileListWidget::dropEvent(QDropEvent *event)
{
    qDebug() << "[DROP EVENT]";
    const QMimeData *mimeData = event->mimeData();
    if (!mimeData->hasUrls()) {
        qDebug() << "[DROP EVENT] No URLs";
        return;
    }

    // The target folder is the one the last drag move found, not the drop position.
    const QList<QUrl> urls = mimeData->urls();
    for (const QUrl &url : urls) {
        const QString localPath = url.toLocalFile();
        // A URL that names no local file gives an empty path and is skipped.
        if (localPath.isEmpty())
            continue;
        qDebug() << "Emitting upload from:" << localPath << "to folder:" << currentDropTargetPath;
        emit fileDroppedForUploadTo(localPath, currentDropTargetPath);
    }
    PaneItem::acceptAsCopy(event);
}

void RemoteFileListWidget::startDrag(Qt::DropActions)
{
    // dragCopy takes ownership of mimeData.
    if (QMimeData *mimeData = mimeDataForCurrentItem())
        PaneItem::dragCopy(this, mimeData);
}
