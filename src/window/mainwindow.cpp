#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "FileSharingClient.h"
#include "FileSharingServer.h"
#include "fileupload.h"
#include "paneitem.h"
#include "savedlogins.h"
#include "secretstore.h"
#include "serverexchange.h"
#include "transfers.h"
#include "uploadsource.h"
#include "visibletext.h"
#include "windowpaths.h"
#include "windowstyle.h"

#include <QAction>
#include <QChildEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSharedPointer>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTextCursor>
#include <QUrl>

// One upload, shared by the steps from its check to its report.
struct UploadState
{
    QFile file;
    qint64 totalSize = 0; // measured at opening, announced in the header
    QString filename;
    QString remoteFilePath;
    ServerEndpoint endpoint; // of the whole upload: its check, its bytes and its confirmation
    QString targetKey; // once the upload writes its target
};

namespace {

constexpr char BannerAddress[] = "https://tidelock.example.org/";

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // The window's style sheet paints black grounds, also behind its own dialogs and menus, and
    // turns palette changes off for them: their text is made light by a sheet as well, while a
    // box without a parent keeps the desktop's colours.
    ui->centralwidget->setStyleSheet(QLatin1String(WindowStyle::LightTextStyleSheet));
    installEventFilter(this);

    ui->remoteFileListWidget->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->remoteFileListWidget, &QWidget::customContextMenuRequested, this,
        &MainWindow::showRemoteContextMenu);

    const QPixmap banner(QStringLiteral(":/images/drumbrae_banner.png"));
    ui->label->setPixmap(banner);
    ui->label->setCursor(Qt::PointingHandCursor);
    ui->label->setScaledContents(true);
    ui->label->installEventFilter(this);

    connect(
        ui->ipLineEdit, &QComboBox::currentTextChanged, this, &MainWindow::handleSavedLoginChanged);
    ui->ipLineEdit->setEditable(true);
    // The form's "accepts no drops" must hold for the line edit that setEditable made too.
    ui->ipLineEdit->lineEdit()->setAcceptDrops(false);
    loadSavedLogins();

    connect(ui->localFileListWidget, &LocalFileListWidget::requestFileDownload, this,
        [this](const QString &remotePath, const QString &targetDir) {
            downloadInto(serverEndpoint(), remotePath, targetDir, listedName(remotePath));
        });

    currentLocalPath = QDir::homePath();
    ui->localFileListWidget->setCurrentLocalPath(currentLocalPath);
    refreshLocalFileList();

    connect(ui->remoteFileListWidget, &RemoteFileListWidget::fileDroppedForUploadTo, this,
        [this](const QString &localFile, const QString &targetDirName) {
            const QString targetPath = WindowPaths::dropDirectory(currentRemotePath, targetDirName);
            qDebug() << "[UPLOAD] From:" << localFile << "To remote:" << targetPath;
            uploadFile(localFile, targetPath);
        });
    connect(ui->remoteFileListWidget, &QListWidget::itemDoubleClicked, this,
        &MainWindow::onRemoteItemDoubleClicked);

    // Runs handleSavedLoginChanged once, which may start a Connect to a saved local login.
    ui->ipLineEdit->setCurrentText(QStringLiteral("127.0.0.1"));
    ui->portLineEdit->setText(QStringLiteral("12345"));
    ui->clientPasswordLineEdit->setEchoMode(QLineEdit::Password);
    ui->serverToggleButton->setText(QStringLiteral("Start Server"));

    ui->remoteFileListWidget->setStyleSheet(QLatin1String(WindowStyle::PaneStyleSheet));
    ui->localFileListWidget->setStyleSheet(QLatin1String(WindowStyle::PaneStyleSheet));
    ui->connectToServerButton->setStyleSheet(QLatin1String(WindowStyle::MainButtonStyleSheet));
    ui->serverToggleButton->setStyleSheet(QLatin1String(WindowStyle::MainButtonStyleSheet));
    ui->saveLoginButton->setStyleSheet(QLatin1String(WindowStyle::SaveButtonStyleSheet));
    ui->clearLoginsButton->setStyleSheet(QLatin1String(WindowStyle::ClearButtonStyleSheet));
}

MainWindow::~MainWindow()
{
    if (server) {
        server->close();
        delete server;
    }
    // The widget base deletes the children while their handlers still point here: an exchange
    // that ends as its socket goes must not report to a window that is half destroyed.
    for (QObject *child : children()) {
        if (!child->isWidgetType())
            child->disconnect(this);
    }
    delete ui;
}

void MainWindow::refreshLocalFileList()
{
    ui->localFileListWidget->clear();
    if (currentLocalPath != QDir::rootPath())
        PaneItem::append(ui->localFileListWidget, QStringLiteral(".."), PaneItem::ParentKind);
    const QFileInfoList entries =
        QDir(currentLocalPath).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &info : entries) {
        PaneItem::append(ui->localFileListWidget, info.fileName(),
            info.isDir() ? PaneItem::DirKind : PaneItem::FileKind);
    }
}

void MainWindow::loadSavedLogins()
{
    const QStringList hosts = SavedLogins::hosts();
    for (const QString &host : hosts)
        ui->ipLineEdit->addItem(host);
}

void MainWindow::on_serverToggleButton_clicked()
{
    if (server) {
        server->close();
        appendLog(QStringLiteral("Server closed."));
        delete server;
        server = nullptr;
        ui->serverToggleButton->setText(QStringLiteral("Start Server"));
        return;
    }

    bool ok = false;
    const QString password = QInputDialog::getText(this, QStringLiteral("Set Password"),
        QStringLiteral("Password:"), QLineEdit::Password, QString(), &ok);
    if (!ok)
        return;
    // An open share would let anyone on the network read and write this user's files.
    if (password.isEmpty()) {
        showMessage(QMessageBox::Warning, QStringLiteral("Error"),
            QStringLiteral("A share password is required."));
        return;
    }

    server = new FileSharingServer(this);
    if (!server->isListening()) {
        const QString message =
            QStringLiteral("Server could not start: ") + VisibleText::shown(server->errorString());
        delete server;
        server = nullptr;
        appendLog(message);
        showMessage(QMessageBox::Warning, QStringLiteral("Server Error"), message);
        return;
    }
    server->setPassword(password);
    ui->serverToggleButton->setText(QStringLiteral("Stop Server"));
    qDebug() << "Server started with password:";
    appendLog(QStringLiteral("Server started."));
}

void MainWindow::on_connectToServerButton_clicked()
{
    // The password goes with this host and port only, until the next Connect.
    connectedServer = ServerEndpoint {ui->ipLineEdit->currentText(),
        WindowPaths::portNumber(ui->portLineEdit->text()), ui->clientPasswordLineEdit->text()};
    // Replies of an earlier server would fill this one's pane, or fetch an archive from it.
    endExchanges(paneExchanges);
    endExchanges(archiveExchanges);

    ServerExchange *exchange = startPaneExchange(*connectedServer, QDir::rootPath());
    connect(exchange, &ServerExchange::connected, this, [this] {
        qDebug() << "Connected to server, sending LIST|<password>|<root>";
        appendLog(QStringLiteral("Connected to server"));
    });
    connect(exchange, &ServerExchange::finished, this, [this, exchange] {
        const bool answered = exchange->answered();
        // The server's close at the end of every reply is reported too, before the reply.
        const QString why = answered ? exchange->errorString() : exchange->failure();
        if (!why.isEmpty())
            appendLog(QStringLiteral("Connection error: ") + why);
        if (answered)
            showConnectReply(exchange->reply());
    });
}

void MainWindow::showConnectReply(const QByteArray &reply)
{
    // The root is cut to fit the box beside this text, so that the count at its end is the root's.
    static const QString RootText = QStringLiteral("Connected to server\nRoot: ");

    qDebug() << "Server response buffer size:" << reply.size();
    qDebug() << "Raw server response:" << RemoteListing::shownPart(reply);

    const RemoteListing::Reply answer = RemoteListing::parse(reply);
    switch (answer.kind) {
    case RemoteListing::Reply::ParseError:
        showMessage(QMessageBox::Warning, QStringLiteral("Error"),
            QStringLiteral("Failed to parse JSON response: ")
                + VisibleText::shown(answer.parseError));
        return;
    case RemoteListing::Reply::Root:
        // The pane and the window change directory once the root's listing is there.
        refreshRemoteDirectory(answer.root);
        refreshLocalFileList();
        appendLog(QStringLiteral("Connected to server. Root: ") + answer.root);
        showMessage(QMessageBox::Information, QStringLiteral("Connected"),
            RootText
                + VisibleText::shown(answer.root, VisibleText::MaxShownLength - RootText.size()));
        return;
    case RemoteListing::Reply::Listing:
        fillRemotePane(QStringLiteral("/"), answer, true, [this] {
            refreshLocalFileList();
            appendLog(QStringLiteral("Remote file list loaded."));
        });
        return;
    case RemoteListing::Reply::TooLarge:
        appendLog(QStringLiteral("Connection error: ") + RemoteListing::tooLarge());
        return;
    case RemoteListing::Reply::Other:
        showMessage(QMessageBox::Warning, QStringLiteral("Error"),
            QStringLiteral("Invalid or unexpected server response."));
        return;
    }
}

void MainWindow::onRemoteItemDoubleClicked(QListWidgetItem *item)
{
    const QString text = item->text();
    const QString kind = item->data(Qt::UserRole).toString();
    if (text == PaneItem::ParentKind) {
        refreshRemoteDirectory(WindowPaths::remoteParent(currentRemotePath));
    } else if (kind == PaneItem::DirKind) {
        refreshRemoteDirectory(WindowPaths::remoteFolder(currentRemotePath, text));
    } else if (kind == PaneItem::FileKind) {
        downloadInto(
            serverEndpoint(), WindowPaths::join(currentRemotePath, text), currentLocalPath, text);
    }
}

void MainWindow::refreshRemoteDirectory(const QString &remoteDir)
{
    qDebug() << "refreshRemoteDirectory CALLED with:" << remoteDir;
    if (!sendable(QStringLiteral("Directory listing failed"), remoteDir))
        return;
    // Only the folder asked for last may fill the pane.
    endExchanges(paneExchanges);
    ServerExchange *exchange = startPaneExchange(serverEndpoint(), remoteDir);
    connect(exchange, &ServerExchange::connected, this, [remoteDir] {
        qDebug() << "Sending LIST request:" << RemoteListing::loggableRequest(remoteDir);
    });
    connect(exchange, &ServerExchange::finished, this, [this, exchange, remoteDir] {
        qDebug() << "Directory socket error:" << exchange->errorString();
        if (exchange->answered())
            showRemoteListing(remoteDir, exchange->reply());
        else
            appendLog(QStringLiteral("Directory listing failed: ") + exchange->failure());
    });
}

// A listing of directory for the pane: it ends any other that is still running when it starts,
// or when a Connect starts.
ServerExchange *MainWindow::startPaneExchange(
    const ServerEndpoint &endpoint, const QString &directory)
{
    auto *exchange = new ServerExchange(endpoint, RemoteListing::MaxReplyBytes, this);
    paneExchanges.removeAll(nullptr);
    paneExchanges.append(exchange);
    exchange->start(RemoteListing::request(endpoint.password, directory));
    return exchange;
}

void MainWindow::endExchanges(QList<QPointer<ServerExchange>> &exchanges)
{
    for (const QPointer<ServerExchange> &exchange : std::as_const(exchanges)) {
        if (exchange)
            exchange->abort();
    }
    exchanges.clear();
}

void MainWindow::showRemoteListing(const QString &remoteDir, const QByteArray &reply)
{
    const RemoteListing::Reply answer = RemoteListing::parse(reply);
    if (answer.kind == RemoteListing::Reply::ParseError) {
        qDebug() << "JSON parse error:" << answer.parseError;
        showMessage(QMessageBox::Warning, QStringLiteral("JSON Error"),
            VisibleText::shown(answer.parseError));
        appendLog(QStringLiteral("JSON Error") + answer.parseError);
        return;
    }
    if (answer.kind == RemoteListing::Reply::TooLarge) {
        appendLog(QStringLiteral("Directory listing failed: ") + RemoteListing::tooLarge());
        return;
    }
    if (answer.kind != RemoteListing::Reply::Listing) {
        qDebug() << "Invalid JSON from server.";
        appendLog(QStringLiteral("Invalid JSON from server."));
        return;
    }
    fillRemotePane(remoteDir, answer, false, [this] {
        qDebug() << "remoteFileListWidget item count:" << ui->remoteFileListWidget->count();
    });
}

// A Connect's listing skips elements that are not objects, and makes no ".." item and no debug
// line for each item.
void MainWindow::fillRemotePane(const QString &directory, const RemoteListing::Reply &listing,
    bool atConnect, const std::function<void()> &filled)
{
    // From the first step on, a double-click, a drag or an archive acts on the folder that the
    // pane shows.
    currentRemotePath = directory;
    ui->remoteFileListWidget->setCurrentRemotePath(directory);
    const auto nonObjects =
        atConnect ? RemoteListing::NonObjects::Skip : RemoteListing::NonObjects::ShowAsEmptyFile;
    remotePaneFill.start(ui->remoteFileListWidget, listing.elements, nonObjects,
        !atConnect && directory != QLatin1String("/"), !atConnect, [this, filled] {
            if (remotePaneFill.longNames() > 0)
                appendLog(RemoteListing::longNamesText(remotePaneFill.longNames()));
            filled();
        });
}

// name is the local file's name as listed, refused before any question when it names no file in
// directory.
void MainWindow::downloadInto(const ServerEndpoint &endpoint, const QString &remoteFilePath,
    const QString &directory, const QString &name)
{
    if (!Transfers::isFileName(name)) {
        appendLog(Transfers::downloadFailedText(name, QStringLiteral("not a file name")));
        return;
    }
    startDownload(endpoint, remoteFilePath, WindowPaths::join(directory, name));
}

// The remote file at remotePath by its name in the pane; a path from elsewhere by its last part.
QString MainWindow::listedName(const QString &remotePath) const
{
    const QListWidget *pane = ui->remoteFileListWidget;
    for (int row = 0; row < pane->count(); ++row) {
        const QListWidgetItem *item = pane->item(row);
        if (item->data(Qt::UserRole).toString() == PaneItem::FileKind
            && WindowPaths::join(currentRemotePath, item->text()) == remotePath)
            return item->text();
    }
    return WindowPaths::fileName(remotePath);
}

void MainWindow::downloadFile(const QString &remoteFilePath, const QString &savePath)
{
    startDownload(serverEndpoint(), remoteFilePath, savePath);
}

void MainWindow::startDownload(
    const ServerEndpoint &endpoint, const QString &remoteFilePath, const QString &savePath)
{
    if (!sendable(QStringLiteral("[DOWNLOAD] Failed"), remoteFilePath))
        return;
    const QString filename = WindowPaths::fileName(remoteFilePath);
    const QString resolvedPath = resolveFileConflict(savePath);
    if (resolvedPath.isEmpty()) {
        appendLog(QStringLiteral("[DOWNLOAD] Cancelled by user"));
        return;
    }
    // Two downloads into one file would both say they saved it, and one of them would be lost.
    const QString target = QFileInfo(resolvedPath).absoluteFilePath();
    if (downloadTargets.contains(target)) {
        appendLog(Transfers::downloadFailedText(filename, Transfers::inUseText(resolvedPath)));
        return;
    }

    // The body goes to disk as it arrives and replaces the target only once it is complete.
    auto *file = new QSaveFile(resolvedPath);
    if (!file->open(QIODevice::WriteOnly)) {
        delete file;
        showSaveError(resolvedPath);
        ui->downloadProgressBar->setValue(0);
        return;
    }
    auto *client = new FileSharingClient(this);
    file->setParent(client);
    downloadTargets.insert(target);
    connect(client, &QObject::destroyed, this, [this, target] { downloadTargets.remove(target); });
    connect(client, &FileSharingClient::downloadProgress, this,
        [this](qint64 received, qint64 total) { handleDownloadProgress(received, total); });
    // Before any body byte: a file that cannot fit must not fill the disk first.
    connect(client, &FileSharingClient::sizeAnnounced, this, [client, file](qint64 size) {
        const QStorageInfo storage(QFileInfo(file->fileName()).absolutePath());
        const QString shortfall = storage.isValid()
            ? Transfers::spaceShortfall(size, storage.bytesAvailable())
            : QString();
        if (!shortfall.isEmpty())
            client->cancel(shortfall);
    });
    connect(
        client, &FileSharingClient::fileSaved, this, [this, client, file, filename](qint64 size) {
            handleDownloadedFile(client, file, filename, size);
        });
    connect(client, &FileSharingClient::writeFailed, this, [this, client, file] {
        showSaveError(file->fileName());
        ui->downloadProgressBar->setValue(0);
        client->deleteLater();
    });
    connect(client, &FileSharingClient::downloadFailed, this,
        [this, client, filename](
            const QString &reason) { handleDownloadFailed(client, filename, reason); });
    client->requestFile(remoteFilePath, endpoint.host, endpoint.port, endpoint.password, file);
}

void MainWindow::handleDownloadProgress(qint64 received, qint64 total)
{
    const int percent = Transfers::percent(received, total);
    if (percent >= 0)
        ui->downloadProgressBar->setValue(percent);
}

void MainWindow::handleDownloadedFile(
    FileSharingClient *client, QSaveFile *file, const QString &filename, qint64 size)
{
    if (file->commit()) {
        const QString info = Transfers::savedText(VisibleText::shown(filename), size);
        appendLog(info);
        showMessage(QMessageBox::Information, QStringLiteral("Download Complete"), info);
    } else {
        showSaveError(file->fileName());
    }
    client->deleteLater();
    ui->downloadProgressBar->setValue(0);
}

void MainWindow::handleDownloadFailed(
    FileSharingClient *client, const QString &filename, const QString &reason)
{
    // The uncommitted file goes with the client and leaves the target as it was.
    appendLog(Transfers::downloadFailedText(filename, reason));
    ui->downloadProgressBar->setValue(0);
    client->deleteLater();
}

void MainWindow::showSaveError(const QString &path)
{
    const QString err = QStringLiteral("Failed to save: ") + VisibleText::shown(path);
    appendLog(err);
    showMessage(QMessageBox::Warning, QStringLiteral("Save Error"), err);
}

// Any entry at the path counts, a link to nothing included, and so does a file that a download
// of this window is writing.
QString MainWindow::resolveFileConflict(const QString &targetPath)
{
    return chooseTarget(
        targetPath, QFileInfo(targetPath).absolutePath(), [this](const QString &path) {
            const QFileInfo info(path);
            return info.exists() || info.isSymLink()
                || downloadTargets.contains(info.absoluteFilePath());
        });
}

// Asks about targetPath while taken says it is taken: Overwrite gives the path, Rename asks the
// same of a name in renameDirectory, Cancel gives an empty path.
QString MainWindow::chooseTarget(const QString &targetPath, const QString &renameDirectory,
    const std::function<bool(const QString &)> &taken)
{
    QString target = targetPath;
    while (taken(target)) {
        bool overwrite = false;
        target = askAboutConflict(target, renameDirectory, &overwrite);
        if (target.isEmpty() || overwrite)
            break;
    }
    return target;
}

// Overwrite gives targetPath, Rename a name in renameDirectory, Cancel an empty path.
QString MainWindow::askAboutConflict(
    const QString &targetPath, const QString &renameDirectory, bool *overwrite)
{
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("File Conflict"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("A file already exists:\n") + VisibleText::shown(targetPath));
    box.setInformativeText(QStringLiteral("What would you like to do?"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Overwrite"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Rename"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    const int answer = box.exec();
    if (answer == QMessageBox::Cancel)
        return {};
    *overwrite = answer == QMessageBox::Yes;
    if (*overwrite)
        return targetPath;

    bool ok = false;
    const QString newName = QInputDialog::getText(this, QStringLiteral("Rename File"),
        QStringLiteral("Enter new filename:"), QLineEdit::Normal, WindowPaths::fileName(targetPath),
        &ok);
    if (!ok)
        return {};
    const QString target = Transfers::renamedTarget(renameDirectory, newName);
    if (target.isEmpty()) {
        showMessage(QMessageBox::Warning, QStringLiteral("Rename File"),
            Transfers::refusedRenameText(VisibleText::shown(newName)));
    }
    return target;
}

void MainWindow::on_localFileListWidget_itemDoubleClicked(QListWidgetItem *item)
{
    // The refresh below destroys the item.
    const QString text = item->text();
    const QString kind = item->data(Qt::UserRole).toString();
    if (text == PaneItem::ParentKind) {
        QDir directory(currentLocalPath);
        directory.cdUp();
        currentLocalPath = directory.absolutePath();
    } else if (kind == PaneItem::DirKind) {
        currentLocalPath = WindowPaths::join(currentLocalPath, text);
    } else {
        if (kind == PaneItem::FileKind)
            uploadFile(WindowPaths::join(currentLocalPath, text), currentRemotePath);
        return;
    }
    ui->localFileListWidget->setCurrentLocalPath(currentLocalPath);
    refreshLocalFileList();
}

void MainWindow::uploadFile(const QString &localFilePath, const QString &remoteDir)
{
    const auto upload = QSharedPointer<UploadState>::create();
    upload->file.setFileName(localFilePath);
    const QString refusal = UploadSource::open(upload->file, localFilePath);
    if (!refusal.isEmpty()) {
        qDebug() << "[ERROR] Cannot open file:" << localFilePath;
        appendLog(refusal);
        return;
    }
    upload->totalSize = upload->file.size();
    upload->filename = WindowPaths::fileName(localFilePath);
    upload->remoteFilePath = WindowPaths::uploadTarget(remoteDir, localFilePath);
    upload->endpoint = serverEndpoint();
    const QString refused = QStringLiteral("[ERROR] Upload failed");
    if (!sendable(refused, remoteDir) || !sendable(refused, upload->remoteFilePath))
        return;
    // What exists is known to the server only: ask it for the target's directory first. A
    // listing that fails counts as no entry, one that floods or is too large ends the upload.
    qDebug() << "[UPLOAD] Checking remote directory:" << RemoteListing::loggableRequest(remoteDir);
    findRemoteEntry(upload->endpoint, remoteDir,
        [this, upload, remoteDir](const RemoteListing::Outcome &listing) {
            // A listing too large to read cannot say whether the target is there.
            if (listing.cut)
                reportUpload(upload, listing.failure);
            else if (listing.reply.kind == RemoteListing::Reply::TooLarge)
                reportUpload(upload, RemoteListing::tooLarge());
            else
                chooseRemoteTarget(upload, remoteDir, listing.reply.entries);
        });
}

// Whether a request can carry remotePath as it stands; if not, one log line tells what refused
// it and why.
bool MainWindow::sendable(const QString &what, const QString &remotePath)
{
    const QString unsendable = Transfers::unsendableReason(remotePath);
    if (!unsendable.isEmpty())
        appendLog(Transfers::refusedText(what, remotePath, unsendable));
    return unsendable.isEmpty();
}

// Lists remoteDir at endpoint for an upload: then gets the reply once the server has closed, or
// why none came.
void MainWindow::findRemoteEntry(const ServerEndpoint &endpoint, const QString &remoteDir,
    const std::function<void(const RemoteListing::Outcome &)> &then)
{
    auto *exchange = new ServerExchange(endpoint, RemoteListing::MaxReplyBytes, this);
    connect(exchange, &ServerExchange::finished, this, [exchange, then] {
        RemoteListing::Outcome outcome;
        outcome.answered = exchange->answered();
        if (outcome.answered)
            outcome.reply = RemoteListing::read(exchange->reply(), RemoteListing::NonObjects::Skip);
        else
            outcome.failure = exchange->failure();
        outcome.cut = exchange->end() == ServerExchange::End::TooLong;
        then(outcome);
    });
    exchange->start(RemoteListing::request(endpoint.password, remoteDir));
}

// Listed in remoteDir, or written by another upload of this window, a target is taken.
void MainWindow::chooseRemoteTarget(const QSharedPointer<UploadState> &upload,
    const QString &remoteDir, const QList<RemoteListing::Entry> &entries)
{
    const auto writing = [this, upload](const QString &path) {
        return uploadTargets.contains(
            Transfers::remoteTargetKey(upload->endpoint.host, upload->endpoint.port, path));
    };
    const auto taken = [entries, writing](const QString &path) {
        const QString name = WindowPaths::fileName(path);
        return writing(path)
            || std::any_of(entries.cbegin(), entries.cend(),
                [&name](const RemoteListing::Entry &entry) { return entry.name == name; });
    };
    const QString target = chooseTarget(upload->remoteFilePath, remoteDir, taken);
    if (target.isEmpty()) {
        appendLog(QStringLiteral("[UPLOAD] Cancelled by user"));
        return;
    }
    if (!sendable(QStringLiteral("[ERROR] Upload failed"), target))
        return;
    // Two uploads to one target would both be reported, and one of them would be lost.
    if (writing(target)) {
        reportUpload(upload, Transfers::inUseText(target));
        return;
    }
    upload->remoteFilePath = target;
    upload->targetKey =
        Transfers::remoteTargetKey(upload->endpoint.host, upload->endpoint.port, target);
    uploadTargets.insert(upload->targetKey);
    startUpload(upload);
}

void MainWindow::startUpload(const QSharedPointer<UploadState> &upload)
{
    auto *sending = new FileUpload(
        upload->endpoint, &upload->file, upload->totalSize, upload->remoteFilePath, this);
    connect(sending, &FileUpload::progress, ui->uploadProgressBar, &QProgressBar::setValue);
    // Only the server's own close after the last byte can mean success, and then only once the
    // listing shows the whole file.
    connect(sending, &FileUpload::finished, this, [this, upload, sending] {
        upload->file.close();
        if (sending->failure().isEmpty())
            confirmUpload(upload, sending->cutShort());
        else
            reportUpload(upload, sending->failure());
    });
    sending->start();
}

// The protocol acknowledges nothing: only the target's directory tells what the server holds.
void MainWindow::confirmUpload(const QSharedPointer<UploadState> &upload, const QString &cutShort)
{
    const QString directory = RemoteListing::directoryOf(upload->remoteFilePath);
    const QString name = WindowPaths::fileName(upload->remoteFilePath);
    qDebug() << "[UPLOAD] Confirming:" << RemoteListing::loggableRequest(directory);
    findRemoteEntry(upload->endpoint, directory,
        [this, upload, name, cutShort](const RemoteListing::Outcome &listing) {
            reportUpload(
                upload, RemoteListing::uploadCheck(listing, name, upload->totalSize, cutShort));
        });
}

void MainWindow::reportUpload(const QSharedPointer<UploadState> &upload, const QString &failure)
{
    uploadTargets.remove(upload->targetKey);
    ui->uploadProgressBar->setValue(0);
    if (failure.isEmpty()) {
        appendLog(QStringLiteral("[INFO] File uploaded: ") + upload->filename);
        showMessage(QMessageBox::Information, QStringLiteral("Success"),
            QStringLiteral("File uploaded: ") + VisibleText::shown(upload->filename));
        return;
    }
    const QString text = QStringLiteral("[ERROR] Upload failed: ") + upload->filename
        + QStringLiteral(": ") + failure;
    appendLog(text);
    showMessage(QMessageBox::Warning, QStringLiteral("Upload Failed"), VisibleText::shown(text));
}

void MainWindow::on_saveLoginButton_clicked()
{
    const QString ip = ui->ipLineEdit->currentText();
    const QString password = ui->clientPasswordLineEdit->text();
    if (ip.isEmpty() || password.isEmpty()) {
        showMessage(QMessageBox::Warning, QStringLiteral("Error"),
            QStringLiteral("IP and password cannot be empty."));
        return;
    }
    SecretStore secrets;
    QString error;
    if (!SavedLogins::save(ip, password, secrets, &error)) {
        showMessage(QMessageBox::Warning, QStringLiteral("Error"), VisibleText::shown(error));
        return;
    }
    ui->ipLineEdit->addItem(ip);
    appendLog(QStringLiteral("Saved login for: ") + ip);
}

void MainWindow::handleSavedLoginChanged(const QString &selectedIp)
{
    SecretStore secrets;
    const SavedLogins::Password saved = SavedLogins::find(selectedIp, secrets);
    if (!saved.error.isEmpty())
        appendLog(QStringLiteral("Cannot read the saved password: ") + saved.error);
    if (saved.password.isEmpty())
        return;
    ui->ipLineEdit->setCurrentText(selectedIp);
    ui->clientPasswordLineEdit->setText(saved.password);
    on_connectToServerButton_clicked();
}

void MainWindow::on_clearLoginsButton_clicked()
{
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, QStringLiteral("Clear Saved Logins"),
            QStringLiteral("Are you sure you want to delete all saved logins?"),
            QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    SecretStore secrets;
    const SavedLogins::Cleared cleared = SavedLogins::clear(secrets);
    ui->ipLineEdit->clear();
    for (const QString &failure : cleared.failures)
        appendLog(QStringLiteral("Cannot remove the saved password of ") + failure);
    if (!cleared.settingsError.isEmpty())
        appendLog(QStringLiteral("Cannot clear the saved logins: ") + cleared.settingsError);
    if (cleared.failures.isEmpty() && cleared.settingsError.isEmpty())
        appendLog(QStringLiteral("All saved logins cleared."));
}

// Before the first Connect the window holds no password, and an exchange goes where the form
// says, without one.
ServerEndpoint MainWindow::serverEndpoint() const
{
    if (connectedServer)
        return *connectedServer;
    return {ui->ipLineEdit->currentText(), WindowPaths::portNumber(ui->portLineEdit->text()), {}};
}

// One block of plain text a line: markup in a name or a reply stays the characters it is, and a
// line of megabytes is shown by its beginning.
void MainWindow::appendLog(const QString &line)
{
    QScrollBar *bar = ui->logTextEdit->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(ui->logTextEdit->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!ui->logTextEdit->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(VisibleText::shown(line, VisibleText::MaxShownLength));
    cursor.endEditBlock();
    if (atEnd)
        bar->setValue(bar->maximum());
}

// A box with one OK button whose text is shown as plain text, and no longer than a log line.
void MainWindow::showMessage(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, VisibleText::shortened(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == this && event->type() == QEvent::ChildPolished) {
        auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child());
        if (child && child->isWindow() && child->styleSheet().isEmpty())
            child->setStyleSheet(QLatin1String(WindowStyle::LightTextStyleSheet));
    }
    // Any button opens the address, and the label never sees the release.
    if (watched == ui->label && event->type() == QEvent::MouseButtonRelease) {
        QDesktopServices::openUrl(QUrl(QLatin1String(BannerAddress), QUrl::TolerantMode));
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showRemoteContextMenu(const QPoint &pos)
{
    if (ui->remoteFileListWidget->selectedItems().isEmpty())
        return;
    QMenu contextMenu(this);
    // A single "&" would mark a shortcut and vanish from the text.
    auto *compressDownloadAction =
        new QAction(QStringLiteral("Compress && Download"), &contextMenu);
    connect(compressDownloadAction, &QAction::triggered, this,
        &MainWindow::compressAndDownloadSelectedRemoteItems);
    contextMenu.addAction(compressDownloadAction);
    contextMenu.exec(ui->remoteFileListWidget->viewport()->mapToGlobal(pos));
}

void MainWindow::compressAndDownloadSelectedRemoteItems()
{
    const QList<QListWidgetItem *> selectedItems = ui->remoteFileListWidget->selectedItems();
    if (selectedItems.isEmpty())
        return;
    QStringList paths;
    for (const QListWidgetItem *item : selectedItems) {
        const QString path = WindowPaths::join(currentRemotePath, item->text());
        if (!sendable(QStringLiteral("[ZIP] Failed"), path))
            return;
        paths << path;
    }
    const ServerEndpoint endpoint = serverEndpoint();
    // The local name comes from what the user chose, never from the reply.
    const QString archiveName = Transfers::archiveName(paths);
    qDebug() << "[ZIP] Sending request with password:";

    // The reply has no length: the server's close marks its end. The archive is fetched from
    // the server that made it, unless a Connect to another one ends the exchange first.
    auto *exchange = new ServerExchange(endpoint, Transfers::MaxArchiveReplySize, this);
    archiveExchanges.removeAll(nullptr);
    archiveExchanges.append(exchange);
    connect(exchange, &ServerExchange::finished, this, [this, exchange, archiveName] {
        if (exchange->answered()) {
            handleArchiveReply(exchange->endpoint(), exchange->reply(), archiveName);
            return;
        }
        const QString why = exchange->end() == ServerExchange::End::TooLong
            ? Transfers::oversizedArchiveReplyText()
            : VisibleText::shown(exchange->failure());
        showMessage(QMessageBox::Warning, QStringLiteral("Compression Failed"), why);
    });
    exchange->start(Transfers::archiveRequest(endpoint.password, paths));
}

void MainWindow::handleArchiveReply(
    const ServerEndpoint &endpoint, const QByteArray &reply, const QString &archiveName)
{
    // A server that closes without a word gets no answer either.
    if (reply.isEmpty())
        return;
    const QString zipPath = QString::fromUtf8(reply).trimmed();
    qDebug() << "[ZIP RESPONSE] Path:" << zipPath;
    if (zipPath.startsWith(QLatin1String("ERROR:"))) {
        showMessage(QMessageBox::Warning, QStringLiteral("Compression Failed"),
            VisibleText::shown(zipPath));
        return;
    }
    if (WindowPaths::fileName(zipPath) != archiveName) {
        showMessage(QMessageBox::Warning, QStringLiteral("Compression Failed"),
            Transfers::unexpectedArchiveText(
                VisibleText::shown(zipPath), VisibleText::shown(archiveName)));
        return;
    }
    const QString fallbackPath = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    downloadInto(endpoint, zipPath, Transfers::archiveDirectory(currentLocalPath, fallbackPath),
        archiveName);
}
