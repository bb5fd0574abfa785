#pragma once

#include <QByteArray>
#include <QString>

#include <thread>

// Small file helpers shared by the tests. writeFile records a test failure when it cannot write.
namespace TestFiles {

void writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path); // "<missing>" when the file cannot be read
QByteArray randomBytes(qsizetype size);

// A FIFO at path with a writer that comes late: a thread of its own waits to open it until
// something opens it for reading. Code that opens the FIFO gets it at once, and reads it empty,
// instead of hanging the test. The writer is let go when the object goes.
class Fifo
{
public:
    explicit Fifo(const QString &path);
    ~Fifo();
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    bool made() const { return m_writer.joinable(); }

private:
    QByteArray m_path;
    std::thread m_writer;
};

} // namespace TestFiles
