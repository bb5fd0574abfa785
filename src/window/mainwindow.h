/*
 * Declares the main window, which shows a local file list and a remote pane, can run its own
 * FileSharingServer, and uses ServerExchange objects to connect, list, download, upload and
 * request archives. The address for each request comes from serverEndpoint(), and connectedServer
 * keeps the endpoint of the last Connect. Running pane and archive exchanges are held as QPointer
 * lists, so entries read null once their exchange is destroyed. Paths that running transfers write
 * sit in downloadTargets and uploadTargets.
 */
#pragma once

#include "remotelisting.h"
#include "remotepanefill.h"
#include "serverendpoint.h"

#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <optional>

// Forward declarations suffice because the header uses these types only through pointers,
// references and QSharedPointer.
class FileSharingClient;
class FileSharingServer;
class QListWidgetItem;
class QPoint;
class QSaveFile;
class ServerExchange;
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
    // Overrides QObject::eventFilter; returning true stops the event from reaching the watched
    // object.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showRemoteContextMenu(const QPoint &pos);
    void compressAndDownloadSelectedRemoteItems();

private:
    ServerEndpoint serverEndpoint() const;
    ServerExchange *startPaneExchange(const ServerEndpoint &endpoint, const QString &directory);
    // Static, so it can only act on the list it is given and not on other window state.
    static void endExchanges(QList<QPointer<ServerExchange>> &exchanges);
    void appendLog(const QString &line);
    void showMessage(QMessageBox::Icon icon, const QString &title, const QString &text);
    void showConnectReply(const QByteArray &reply);
    void showRemoteListing(const QString &remoteDir, const QByteArray &reply);
    // The caller passes filled as a callback that fillRemotePane can invoke.
    void fillRemotePane(const QString &directory, const RemoteListing::Reply &listing,
        bool atConnect, const std::function<void()> &filled);

    QString listedName(const QString &remotePath) const;
    void downloadInto(const ServerEndpoint &endpoint, const QString &remoteFilePath,
        const QString &directory, const QString &name);
    void startDownload(
        const ServerEndpoint &endpoint, const QString &remoteFilePath, const QString &savePath);
    QString resolveFileConflict(const QString &targetPath);
    // The caller supplies taken, so one chooser can serve local files and remote entries with
    // different tests for an occupied name.
    QString chooseTarget(const QString &targetPath, const QString &renameDirectory,
        const std::function<bool(const QString &)> &taken);
    // Returns a path and reports separately through overwrite, so a reused existing name can be
    // told apart from a new one.
    QString askAboutConflict(
        const QString &targetPath, const QString &renameDirectory, bool *overwrite);
    void handleDownloadProgress(qint64 received, qint64 total);
    void handleDownloadedFile(
        FileSharingClient *client, QSaveFile *file, const QString &filename, qint64 size);
    void handleDownloadFailed(
        FileSharingClient *client, const QString &filename, const QString &reason);
    void showSaveError(const QString &path);
    bool sendable(const QString &what, const QString &remotePath);
    // Passes its outcome to then instead of returning it.
    void findRemoteEntry(const ServerEndpoint &endpoint, const QString &remoteDir,
        const std::function<void(const RemoteListing::Outcome &)> &then);
    // Upload state travels as a QSharedPointer, so every step that holds the pointer shares
    // ownership and keeps the state alive.
    void chooseRemoteTarget(const QSharedPointer<UploadState> &upload, const QString &remoteDir,
        const QList<RemoteListing::Entry> &entries);
    void startUpload(const QSharedPointer<UploadState> &upload);
    void confirmUpload(const QSharedPointer<UploadState> &upload, const QString &cutShort);
    void reportUpload(const QSharedPointer<UploadState> &upload, const QString &failure);
    void handleArchiveReply(
        const ServerEndpoint &endpoint, const QByteArray &reply, const QString &archiveName);

    Ui::MainWindow *ui;
    // Starts null.
    FileSharingServer *server = nullptr;
    QString currentRemotePath;
    // The host, port and password of the last Connect; none before the first.
    std::optional<ServerEndpoint> connectedServer;
    // The Connect or the listing that fills the remote pane, while it runs.
    QList<QPointer<ServerExchange>> paneExchanges;
    // Holds archive exchanges separately from paneExchanges, as guarded pointers that become null
    // once their exchange is destroyed.
    QList<QPointer<ServerExchange>> archiveExchanges;
    // Local files that downloads write, and remote targets of uploads, while they run.
    QSet<QString> downloadTargets;
    QSet<QString> uploadTargets;
    // Fills the remote pane with the listing that arrived last; stop() ends it where it stands.
    RemotePaneFill remotePaneFill;
    QString currentLocalPath;
};
