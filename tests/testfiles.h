#pragma once

#include <QByteArray>
#include <QString>

// Small file helpers shared by the tests. writeFile records a test failure when it cannot write.
namespace TestFiles {

void writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path); // "<missing>" when the file cannot be read
QByteArray randomBytes(qsizetype size);

} // namespace TestFiles
