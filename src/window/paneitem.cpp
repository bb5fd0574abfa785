#include "paneitem.h"

#include <QDrag>
#include <QDropEvent>
#include <QListWidget>
#include <QMimeData>

namespace PaneItem {

void append(QListWidget *pane, const QString &text, QLatin1String kind)
{
    auto *item = new QListWidgetItem(text);
    item->setData(Qt::UserRole, QString(kind));
    pane->addItem(item);
}

void setUpDragAndDrop(QListWidget *pane)
{
    pane->setAcceptDrops(true);
    pane->setDropIndicatorShown(true);
    pane->setDragEnabled(true);
    pane->setDragDropMode(QAbstractItemView::DragDrop);
    pane->setDefaultDropAction(Qt::CopyAction);
    pane->viewport()->setAcceptDrops(true);
}

void acceptAsCopy(QDropEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void dragCopy(QListWidget *pane, QMimeData *mimeData)
{
    // Qt deletes the drag once it has ended.
    auto *drag = new QDrag(pane);
    drag->setMimeData(mimeData);
    drag->exec(Qt::CopyAction);
}

} // namespace PaneItem
