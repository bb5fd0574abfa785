#include "FileSharingServer.h"
#include "mainwindow.h"

#include <QApplication>
#include <QPalette>

int main(int argc, char *argv[])
{
    // The images live in the static library, whose resource registration the linker would drop.
    Q_INIT_RESOURCE(resources);

    FileSharingServer::raiseDescriptorLimit();
    QApplication app(argc, argv);

    // The window paints black grounds behind its log, labels and dialogs but leaves their text
    // to the desktop's palette, which is black on a light desktop.
    QPalette palette = QApplication::palette();
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, Qt::white);
    QApplication::setPalette(palette);

    MainWindow window;
    window.show();
    return app.exec();
}
