#pragma once

#include <QListWidget>

class QMimeData;

// Lists one directory of the share server; exports its files as remote paths and takes local
// files for upload, into the folder item they are dropped on or into the directory shown.
class RemoteFileListWidget : public QListWidget
{
    Q_OBJECT

public:
    explicit RemoteFileListWidget(QWidget *parent = nullptr);

    void setCurrentRemotePath(const QString &path);

    // The data a drag of the current item carries, or null when that item is not a file.
    // The caller owns the result.
    QMimeData *mimeDataForCurrentItem() const;

    // Name of the folder item under the cursor at the last drag move; empty elsewhere.
    QString currentDropTargetPath;

signals:
    void fileDroppedForUploadTo(const QString &localFilePath, const QString &remoteTargetDir);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    QString m_currentRemotePath;
};
