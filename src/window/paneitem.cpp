#include "paneitem.h"

#include <QDrag>
#include <QDropEvent>
#include <QListWidget>
#include <QMimeData>

namespace PaneItem {

namespace {

// One text for each kind, shared by every item of a listing of hundreds of thousands.
QString kindText(QLatin1String kind)
{
    static const QString dir(DirKind);
    static const QString file(FileKind);
    static const QString parent(ParentKind);
    if (kind == DirKind)
        return dir;
    if (kind == FileKind)
        return file;
    return kind == ParentKind ? parent : QString(kind);
}

} // namespace

void append(QListWidget *pane, const QString &text, QLatin1String kind)
{
    auto *item = new QListWidgetItem(text);
    item->setData(Qt::UserRole, kindText(kind));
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
