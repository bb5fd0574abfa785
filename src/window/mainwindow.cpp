#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "FileSharingServer.h"
#include "paneitem.h"
#include "savedlogins.h"
#include "secretstore.h"
#include "windowpaths.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QSharedPointer>
#include <QTcpSocket>
#include <QUrl>

namespace {

constexpr char BannerAddress[] = "https://tidelock.example.org/";

constexpr char PaneStyleSheet[] = R"(QListWidget {
    background-color: rgb(243, 243, 243);
    font: 600 11pt "Noto Sans";
    color: rgb(0, 0, 0);
}
QListWidget::item {
    padding: 1px;
}
QListWidget::item:selected {
    background-color: rgb(0, 12, 177);
    color: white;
}
QListWidget::item:hover {
    background-color: rgb(0, 12, 177);
    color: white;
})";

constexpr char MainButtonStyleSheet[] = R"(QPushButton {
    border-radius: 6px;
    background-color: rgb(0, 12, 177);
    color: white;
    padding: 5px 5px;
    font-weight: bold;
}
QPushButton:hover {
    background-color: rgb(20, 40, 200);
}
QPushButton:pressed {
    background-color: rgb(10, 20, 120);
})";

constexpr char SaveButtonStyleSheet[] = R"(QPushButton {
    border-radius: 4px;
    background-color: rgb(0, 12, 177);
    color: white;
    padding: 2px 2px;
}
QPushButton:hover {
    background-color: rgb(20, 40, 200);
}
QPushButton:pressed {
    background-color: rgb(10, 20, 120);
})";

constexpr char ClearButtonStyleSheet[] = R"(QPushButton {
    border-radius: 4px;
    background-color: rgb(153, 0, 0);
    color: white;
    padding: 2px 2px;
}
QPushButton:hover {
    background-color: rgb(252, 3, 3);
}
QPushButton:pressed {
    background-color: rgb(82, 2, 2);
})";

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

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
        [](const QString & /*remotePath*/, const QString & /*targetDir*/) {});

    currentLocalPath = QDir::homePath();
    ui->localFileListWidget->setCurrentLocalPath(currentLocalPath);
    refreshLocalFileList();

    connect(ui->remoteFileListWidget, &RemoteFileListWidget::fileDroppedForUploadTo, this,
        [](const QString & /*localFile*/, const QString & /*targetDirName*/) {});
    connect(ui->remoteFileListWidget, &QListWidget::itemDoubleClicked, this,
        &MainWindow::onRemoteItemDoubleClicked);

    // Runs handleSavedLoginChanged once, which may start a Connect to a saved local login.
    ui->ipLineEdit->setCurrentText(QStringLiteral("127.0.0.1"));
    ui->portLineEdit->setText(QStringLiteral("12345"));
    ui->clientPasswordLineEdit->setEchoMode(QLineEdit::Password);
    ui->serverToggleButton->setText(QStringLiteral("Start Server"));

    ui->remoteFileListWidget->setStyleSheet(QLatin1String(PaneStyleSheet));
    ui->localFileListWidget->setStyleSheet(QLatin1String(PaneStyleSheet));
    ui->connectToServerButton->setStyleSheet(QLatin1String(MainButtonStyleSheet));
    ui->serverToggleButton->setStyleSheet(QLatin1String(MainButtonStyleSheet));
    ui->saveLoginButton->setStyleSheet(QLatin1String(SaveButtonStyleSheet));
    ui->clearLoginsButton->setStyleSheet(QLatin1String(ClearButtonStyleSheet));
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
        ui->logTextEdit->append(QStringLiteral("Server closed."));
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
        QMessageBox::warning(
            this, QStringLiteral("Error"), QStringLiteral("A share password is required."));
        return;
    }

    server = new FileSharingServer(this);
    if (!server->isListening()) {
        const QString message = QStringLiteral("Server could not start: ") + server->errorString();
        delete server;
        server = nullptr;
        ui->logTextEdit->append(message);
        QMessageBox::warning(this, QStringLiteral("Server Error"), message);
        return;
    }
    server->setPassword(password);
    ui->serverToggleButton->setText(QStringLiteral("Stop Server"));
    qDebug() << "Server started with password:";
    ui->logTextEdit->append(QStringLiteral("Server started."));
}

void MainWindow::on_connectToServerButton_clicked()
{
    const QString ipAddress = serverHost();
    const quint16 port = serverPort();
    clientPassword = ui->clientPasswordLineEdit->text();

    auto *socket = new QTcpSocket(this);
    const auto buffer = QSharedPointer<QByteArray>::create();
    connect(socket, &QAbstractSocket::connected, this, [this, socket] {
        qDebug() << "Connected to server, sending LIST|<password>|<root>";
        appendLog(QStringLiteral("Connected to server"));
        // The password of the latest Connect, also when a later one started meanwhile.
        socket->write(RemoteListing::request(clientPassword, QDir::rootPath()));
        socket->flush();
    });
    connect(socket, &QIODevice::readyRead, this,
        [buffer, socket] { buffer->append(socket->readAll()); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, buffer, socket] {
        socket->deleteLater();
        showConnectReply(*buffer);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        // The server's close at the end of every reply comes here too, before disconnected.
        appendLog(QStringLiteral("Connection error: ") + socket->errorString());
        // A connection that never opened brings no disconnected.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
    });
    socket->connectToHost(ipAddress, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void MainWindow::showConnectReply(const QByteArray &reply)
{
    qDebug() << "Server response buffer size:" << reply.size();
    qDebug() << "Raw server response:" << QString::fromUtf8(reply);

    const RemoteListing::Reply answer = RemoteListing::read(reply, RemoteListing::NonObjects::Skip);
    switch (answer.kind) {
    case RemoteListing::Reply::ParseError:
        QMessageBox::warning(this, QStringLiteral("Error"),
            QStringLiteral("Failed to parse JSON response: ") + answer.parseError);
        return;
    case RemoteListing::Reply::Root:
        currentRemotePath = answer.root;
        refreshRemoteDirectory(answer.root);
        ui->remoteFileListWidget->setCurrentRemotePath(answer.root);
        refreshLocalFileList();
        appendLog(QStringLiteral("Connected to server. Root: ") + answer.root);
        QMessageBox::information(this, QStringLiteral("Connected"),
            QStringLiteral("Connected to server\nRoot: ") + answer.root);
        return;
    case RemoteListing::Reply::Listing:
        ui->remoteFileListWidget->clear();
        fillRemotePane(answer.entries);
        currentRemotePath = QStringLiteral("/");
        ui->remoteFileListWidget->setCurrentRemotePath(currentRemotePath);
        refreshLocalFileList();
        appendLog(QStringLiteral("Remote file list loaded."));
        return;
    case RemoteListing::Reply::Other:
        QMessageBox::warning(this, QStringLiteral("Error"),
            QStringLiteral("Invalid or unexpected server response."));
        return;
    }
}

void MainWindow::onRemoteItemDoubleClicked(QListWidgetItem *item)
{
    const QString text = item->text();
    const QString kind = item->data(Qt::UserRole).toString();
    QString newPath;
    if (text == PaneItem::ParentKind) {
        newPath = WindowPaths::remoteParent(currentRemotePath);
    } else if (kind == PaneItem::DirKind) {
        newPath = WindowPaths::remoteFolder(currentRemotePath, text);
    } else if (kind == PaneItem::FileKind) {
        downloadFile(WindowPaths::join(currentRemotePath, text),
            WindowPaths::join(currentLocalPath, WindowPaths::fileName(text)));
        return;
    } else {
        return;
    }
    refreshRemoteDirectory(newPath);
    ui->remoteFileListWidget->setCurrentRemotePath(newPath);
}

void MainWindow::refreshRemoteDirectory(const QString &remoteDir)
{
    qDebug() << "refreshRemoteDirectory CALLED with:" << remoteDir;
    const QString ipAddress = serverHost();
    const quint16 port = serverPort();
    auto *socket = new QTcpSocket(this);
    const QPointer<QTcpSocket> safeSocket(socket);
    const auto buffer = QSharedPointer<QByteArray>::create();

    connect(socket, &QAbstractSocket::connected, this, [this, remoteDir, socket] {
        qDebug() << "Sending LIST request:" << RemoteListing::loggableRequest(remoteDir);
        socket->write(RemoteListing::request(clientPassword, remoteDir));
        socket->flush();
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, safeSocket, buffer, remoteDir] {
        if (!safeSocket) {
            qDebug() << "Socket already deleted, aborting slot.";
            return;
        }
        safeSocket->disconnect();
        buffer->append(safeSocket->readAll());
        safeSocket->deleteLater();
        showRemoteListing(remoteDir, *buffer);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, safeSocket] {
        if (!safeSocket)
            return;
        qDebug() << "Directory socket error:" << safeSocket->errorString();
        // The server's close at the end of every reply is no failure; a connection that never
        // opened is, and brings no disconnected.
        if (safeSocket->state() == QAbstractSocket::UnconnectedState) {
            appendLog(QStringLiteral("Directory listing failed: ") + safeSocket->errorString());
            safeSocket->deleteLater();
        }
    });
    socket->connectToHost(ipAddress, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void MainWindow::showRemoteListing(const QString &remoteDir, const QByteArray &reply)
{
    const RemoteListing::Reply answer =
        RemoteListing::read(reply, RemoteListing::NonObjects::ShowAsEmptyFile);
    if (answer.kind == RemoteListing::Reply::ParseError) {
        qDebug() << "JSON parse error:" << answer.parseError;
        QMessageBox::warning(this, QStringLiteral("JSON Error"), answer.parseError);
        appendLog(QStringLiteral("JSON Error") + answer.parseError);
        return;
    }
    if (answer.kind != RemoteListing::Reply::Listing) {
        qDebug() << "Invalid JSON from server.";
        appendLog(QStringLiteral("Invalid JSON from server."));
        return;
    }
    ui->remoteFileListWidget->clear();
    if (remoteDir != QLatin1String("/"))
        PaneItem::append(ui->remoteFileListWidget, QStringLiteral(".."), PaneItem::ParentKind);
    for (const RemoteListing::Entry &entry : answer.entries)
        qDebug() << "Adding UI item:" << entry.name << (entry.isDir ? "[DIR]" : "[FILE]");
    fillRemotePane(answer.entries);
    currentRemotePath = remoteDir;
    qDebug() << "remoteFileListWidget item count:" << ui->remoteFileListWidget->count();
}

void MainWindow::fillRemotePane(const QList<RemoteListing::Entry> &entries)
{
    for (const RemoteListing::Entry &entry : entries) {
        PaneItem::append(ui->remoteFileListWidget, entry.name,
            entry.isDir ? PaneItem::DirKind : PaneItem::FileKind);
    }
}

void MainWindow::downloadFile(const QString & /*remoteFilePath*/, const QString & /*savePath*/) { }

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

void MainWindow::uploadFile(const QString & /*localFilePath*/, const QString & /*remoteDir*/) { }

void MainWindow::on_saveLoginButton_clicked()
{
    const QString ip = ui->ipLineEdit->currentText();
    const QString password = ui->clientPasswordLineEdit->text();
    if (ip.isEmpty() || password.isEmpty()) {
        QMessageBox::warning(
            this, QStringLiteral("Error"), QStringLiteral("IP and password cannot be empty."));
        return;
    }
    SecretStore secrets;
    QString error;
    if (!SavedLogins::save(ip, password, secrets, &error)) {
        QMessageBox::warning(
            this, QStringLiteral("Error"), QStringLiteral("Cannot save the password: ") + error);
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

QString MainWindow::serverHost() const
{
    return ui->ipLineEdit->currentText();
}

quint16 MainWindow::serverPort() const
{
    return WindowPaths::portNumber(ui->portLineEdit->text());
}

void MainWindow::appendLog(const QString &line)
{
    ui->logTextEdit->append(line);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Any button opens the address, and the label never sees the release.
    if (watched == ui->label && event->type() == QEvent::MouseButtonRelease) {
        QDesktopServices::openUrl(QUrl(QLatin1String(BannerAddress), QUrl::TolerantMode));
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showRemoteContextMenu(const QPoint & /*pos*/) { }

void MainWindow::compressAndDownloadSelectedRemoteItems() { }
