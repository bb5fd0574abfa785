#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "FileSharingServer.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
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
    delete ui;
}

void MainWindow::refreshLocalFileList() { }

void MainWindow::loadSavedLogins() { }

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

void MainWindow::on_connectToServerButton_clicked() { }

void MainWindow::onRemoteItemDoubleClicked(QListWidgetItem * /*item*/) { }

void MainWindow::refreshRemoteDirectory(const QString & /*remoteDir*/) { }

void MainWindow::downloadFile(const QString & /*remoteFilePath*/, const QString & /*savePath*/) { }

void MainWindow::on_localFileListWidget_itemDoubleClicked(QListWidgetItem * /*item*/) { }

void MainWindow::uploadFile(const QString & /*localFilePath*/, const QString & /*remoteDir*/) { }

void MainWindow::on_saveLoginButton_clicked() { }

void MainWindow::handleSavedLoginChanged(const QString & /*selectedIp*/) { }

void MainWindow::on_clearLoginsButton_clicked() { }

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
