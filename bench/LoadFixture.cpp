/*
 * Builds the on-disk share a load run serves. It creates the share and uploads folders, fills
 * sixteen small files and one big file with seeded random bytes, and writes them together with a
 * hidden file. It then builds the exact listing text the server should return. Clients compare
 * replies with the contents kept here in memory, so the files must not change on disk after
 * create.
 */
#include "LoadFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// Sizes around the server's chunk and buffer bounds, an empty file among them.
constexpr qint64 SmallFileSizes[] = {0, 1, 100, 4095, 4096, 4097, 65535, 65536, 100000, 262143,
    262144, 262145, 300000, 524288, 999999, 1048577};

// Fills whole 32-bit words in one call, then each of the 0 to 3 trailing bytes from a generated
// word of its own; for example, size 4097 gives 1024 words and one tail byte.
QByteArray randomBytes(QRandomGenerator &random, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    const qint64 words = size / 4;
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), words);
    for (qint64 i = words * 4; i < size; ++i)
        bytes[i] = char(random.generate());
    return bytes;
}

// One listing entry with the size written as a quoted string; isDir and size are read from the
// disk, so the entry is only right once the file exists.
QByteArray entryObject(const QFileInfo &info)
{
    return QByteArray("    {\n        \"isDir\": ") + (info.isDir() ? "true" : "false")
        + ",\n        \"name\": \"" + info.fileName().toUtf8() + "\",\n        \"size\": \""
        + QByteArray::number(info.size()) + "\"\n    }";
}

} // namespace

bool LoadFixture::create(
    const QString &workDirectory, qint64 bigFileSize, quint32 seed, QString *error)
{
    const QDir work(workDirectory);
    m_shareDirectory = work.absoluteFilePath(QStringLiteral("share"));
    m_uploadDirectory = work.absoluteFilePath(QStringLiteral("uploads"));
    const QString subDirectory = m_shareDirectory + QStringLiteral("/Sub folder");
    // mkpath also creates the share folder above the subfolder.
    if (!QDir().mkpath(subDirectory) || !QDir().mkpath(m_uploadDirectory)) {
        *error = QStringLiteral("cannot create folders in ") + workDirectory;
        return false;
    }

    QRandomGenerator random(seed);
    // The subfolder appears in the listing like the files, so its name starts the list.
    QStringList names = {QStringLiteral("Sub folder")};
    int index = 0;
    for (const qint64 size : SmallFileSizes) {
        // First letters alternate in case, e.g. small-00.bin then Small-01.bin, which tests the
        // listing's case-insensitive order.
        const QString name = QStringLiteral("%1-%2.bin")
                                 .arg(index % 2 ? QStringLiteral("Small") : QStringLiteral("small"))
                                 .arg(index, 2, 10, QLatin1Char('0'));
        m_smallFiles.append(
            {m_shareDirectory + QLatin1Char('/') + name, randomBytes(random, size)});
        names.append(name);
        ++index;
    }
    m_bigFile = {m_shareDirectory + QStringLiteral("/big.bin"), randomBytes(random, bigFileSize)};
    names.append(QStringLiteral("big.bin"));

    for (const SharedFile &file : std::as_const(m_smallFiles)) {
        if (!writeFile(file, error))
            return false;
    }
    if (!writeFile(m_bigFile, error))
        return false;
    // Hidden entries are never listed.
    if (!writeFile({m_shareDirectory + QStringLiteral("/.hidden"), "hidden"}, error))
        return false;

    // Built after every file is written, since each entry's type and size come from the disk.
    m_expectedListing = listingOf(names);
    return true;
}

bool LoadFixture::writeFile(const SharedFile &file, QString *error) const
{
    QFile out(file.path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file.content) != file.content.size()) {
        *error = QStringLiteral("cannot write ") + file.path;
        return false;
    }
    return true;
}

QByteArray LoadFixture::listingOf(const QStringList &names) const
{
    QStringList sorted = names;
    // Ordered without regard to case, so big.bin comes first and small-02.bin precedes
    // Small-03.bin.
    std::sort(sorted.begin(), sorted.end(),
        [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });

    QByteArrayList objects;
    for (const QString &name : std::as_const(sorted))
        objects.append(entryObject(QFileInfo(m_shareDirectory + QLatin1Char('/') + name)));
    return "[\n" + objects.join(",\n") + "\n]\n";
}
