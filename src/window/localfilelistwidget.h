#pragma once

#include <QListWidget>

class QMimeData;

// Lists one local directory; exports its files as file URLs and takes remote files for download.
class LocalFileListWidget : public QListWidget
{
    Q_OBJECT

public:
    explicit LocalFileListWidget(QWidget *parent = nullptr);

    void setCurrentLocalPath(const QString &path);

    // The data a drag of the current item carries, or null when that item is not a file.
    // The caller owns the result.
    QMimeData *mimeDataForCurrentItem() const;

signals:
    void requestFileDownload(const QString &remotePath, const QString &targetDir);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    QString m_localPath;
};
