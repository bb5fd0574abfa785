#pragma once

#include "remotelisting.h"
#include "remotepanefill.h"
#include "serverendpoint.h"

#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <optional>

class FileSharingClient;
class FileSharingServer;
class QListWidgetItem;
class QPoint;
class QSaveFile;
class QTcpSocket;
struct UploadState;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void refreshLocalFileList();
    void loadSavedLogins();
    void on_serverToggleButton_clicked();
    void on_connectToServerButton_clicked();
    void onRemoteItemDoubleClicked(QListWidgetItem *item);
    void refreshRemoteDirectory(const QString &remoteDir);
    void downloadFile(const QString &remoteFilePath, const QString &savePath);
    void on_localFileListWidget_itemDoubleClicked(QListWidgetItem *item);
    void uploadFile(const QString &localFilePath, const QString &remoteDir);
    void on_saveLoginButton_clicked();
    void handleSavedLoginChanged(const QString &selectedIp);
    void on_clearLoginsButton_clicked();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showRemoteContextMenu(const QPoint &pos);
    void compressAndDownloadSelectedRemoteItems();

private:
    ServerEndpoint serverEndpoint() const;
    void endPaneExchanges();
    void limitReply(QTcpSocket *socket, qint64 bound, const std::function<void()> &onCut);
    void appendLog(const QString &line);
    void showMessage(QMessageBox::Icon icon, const QString &title, const QString &text);
    void showConnectReply(const QByteArray &reply);
    void showRemoteListing(const QString &remoteDir, const QByteArray &reply);
    void fillRemotePane(const QString &directory, const RemoteListing::Reply &listing,
        bool atConnect, const std::function<void()> &filled);

    void downloadInto(const QString &remoteFilePath, const QString &directory, const QString &name);
    QString resolveFileConflict(const QString &targetPath);
    QString askAboutConflict(const QString &targetPath, const QString &renameDirectory);
    void handleDownloadProgress(qint64 received, qint64 total);
    void handleDownloadedFile(
        FileSharingClient *client, QSaveFile *file, const QString &filename, qint64 size);
    void handleDownloadFailed(
        FileSharingClient *client, const QString &filename, const QString &reason);
    void showSaveError(const QString &path);
    void findRemoteEntry(const ServerEndpoint &endpoint, const QString &remoteDir,
        const std::function<void(const RemoteListing::Outcome &)> &then);
    void resolveRemoteConflict(const QSharedPointer<UploadState> &upload, const QString &remoteDir);
    void startUpload(const QSharedPointer<UploadState> &upload);
    void handleUploadFinished(const QSharedPointer<UploadState> &upload, QTcpSocket *socket);
    void confirmUpload(const QSharedPointer<UploadState> &upload, const QString &cutShort);
    void reportUpload(const QSharedPointer<UploadState> &upload, const QString &failure);
    void handleArchiveReply(const QByteArray &reply, const QString &archiveName);

    Ui::MainWindow *ui;
    FileSharingServer *server = nullptr;
    QString currentRemotePath;
    // The host, port and password of the last Connect; none before the first.
    std::optional<ServerEndpoint> connectedServer;
    // The Connect and the listings that fill the remote pane, while they run.
    QList<QPointer<QTcpSocket>> paneExchanges;
    // Fills the remote pane with the listing that arrived last; stop() ends it where it stands.
    RemotePaneFill remotePaneFill;
    QString currentLocalPath;
};
