#include "FileSharingServer.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The images live in the static library, whose resource registration the linker would drop.
    Q_INIT_RESOURCE(resources);

    FileSharingServer::raiseDescriptorLimit();
    QApplication app(argc, argv);

    MainWindow window;
    window.show();
    return app.exec();
}
