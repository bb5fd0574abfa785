// Feeds arbitrary request bytes, in one to four arrivals, to the share protocol's pure parsing
// functions and checks what must hold for any input.

#include "ShareProtocol.h"
#include "fuzzsupport.h"

#include <QDir>
#include <QFileInfo>

using namespace ShareProtocol;

namespace {

const QString SharePassword = QStringLiteral("secret");

bool isHeaderError(const QByteArray &error)
{
    return error == InvalidUploadHeader || error == InvalidPassword || error == MissingFileSize
        || error == InvalidFileSize;
}

bool isRequestRefusal(const QByteArray &error)
{
    return error == InvalidPassword || error == InvalidZipFormat || error == InvalidListFormat
        || error == UnrecognizedCommand;
}

bool sameHeader(const UploadHeader &a, const UploadHeader &b)
{
    return a.status == b.status && a.error == b.error && a.targetPath == b.targetPath
        && a.size == b.size && a.contentOffset == b.contentOffset;
}

void checkRequest(const QByteArray &bytes)
{
    const Request request = parseRequest(bytes);
    const QByteArray refused = refusal(request, SharePassword);
    FUZZ_CHECK(refused.isEmpty() || isRequestRefusal(refused));
    FUZZ_CHECK(!refusal(request, QString()).isEmpty() || request.kind == RequestKind::Root);

    if (request.formatError.isEmpty() && request.kind != RequestKind::Root) {
        const bool admitted = refusal(request, request.password).isEmpty();
        FUZZ_CHECK(admitted == !request.password.isEmpty());
        FUZZ_CHECK(refusal(request, request.password + QLatin1Char('x')) == InvalidPassword);
        FUZZ_CHECK(!request.password.contains(QLatin1Char('|')));
        FUZZ_CHECK(!request.path.contains(QLatin1Char('|')));
    }

    // The debug line drops exactly the password field and keeps every other one.
    const QString logged = loggableRequest(request.text);
    const QStringList fields = request.text.split(QLatin1Char('|'));
    const QStringList loggedFields = logged.split(QLatin1Char('|'));
    if (request.kind == RequestKind::Root || fields.size() == 1) {
        FUZZ_CHECK(logged == request.text);
    } else {
        FUZZ_CHECK(loggedFields.size() == fields.size() - 1);
        const qsizetype passwordField = request.kind == RequestKind::File ? 0 : 1;
        QStringList expected = fields;
        expected.removeAt(passwordField);
        FUZZ_CHECK(loggedFields == expected);
    }

    if (request.kind == RequestKind::Archive && request.formatError.isEmpty()) {
        const QString temp = QStringLiteral("/fuzz-temp");
        const QString scratch = QStringLiteral("/fuzz-temp/zip-work");
        const ArchiveJob job = archiveJob(request.path, temp, scratch);
        FUZZ_CHECK(QFileInfo(job.zipPath).path() == temp);
        FUZZ_CHECK(job.zipPath.endsWith(QLatin1String("_compressed.zip")));
        FUZZ_CHECK(!job.baseName.isEmpty() && !job.baseName.contains(QLatin1Char('/')));
        // zip works in the scratch folder; the base name is the last argument, behind "./" so
        // that zip reads it as a file name.
        FUZZ_CHECK(job.arguments.size() == 5);
        FUZZ_CHECK(job.arguments.mid(0, 2) == QStringList({QStringLiteral("-b"), scratch}));
        FUZZ_CHECK(job.arguments.last() == QStringLiteral("./") + job.baseName);
    }
}

void checkUploadHeader(const QList<QByteArray> &arrivals, const QByteArray &all)
{
    const UploadHeader header = parseUploadHeader(all, SharePassword);
    const bool linesMissing = all.count('\n') < 2;
    FUZZ_CHECK((header.status == UploadHeader::Incomplete)
        == (linesMissing && all.size() < MaxUploadHeaderSize));
    if (linesMissing && header.status != UploadHeader::Incomplete)
        FUZZ_CHECK(header.error == InvalidUploadHeader);
    if (header.status == UploadHeader::Refused)
        FUZZ_CHECK(isHeaderError(header.error));
    if (header.status == UploadHeader::Accepted) {
        FUZZ_CHECK(header.size >= 0);
        FUZZ_CHECK(header.contentOffset <= MaxUploadHeaderSize);
        FUZZ_CHECK(header.contentOffset == all.indexOf('\n', all.indexOf('\n') + 1) + 1);
        // Clean, and never a name that Qt would read as a compiled-in resource.
        FUZZ_CHECK(fileSystemName(QDir::cleanPath(header.targetPath)) == header.targetPath);
        const UploadHeader wrongPassword = parseUploadHeader(all, SharePassword + QLatin1Char('x'));
        FUZZ_CHECK(wrongPassword.error == InvalidPassword);
    }

    // Nobody passes a share without a password, and the password is tested before the size.
    const UploadHeader noPassword = parseUploadHeader(all, QString());
    FUZZ_CHECK(noPassword.status != UploadHeader::Accepted);
    if (noPassword.status == UploadHeader::Refused)
        FUZZ_CHECK(noPassword.error == InvalidUploadHeader || noPassword.error == InvalidPassword);

    // However the bytes arrive, the header is read the same once both of its lines are there.
    QByteArray received;
    for (const QByteArray &arrival : arrivals) {
        received += arrival;
        const UploadHeader sofar = parseUploadHeader(received, SharePassword);
        if (received.count('\n') < 2 && received.size() < MaxUploadHeaderSize)
            FUZZ_CHECK(sofar.status == UploadHeader::Incomplete);
        else if (received.count('\n') >= 2)
            FUZZ_CHECK(sameHeader(sofar, header));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> arrivals = splitIntoArrivals(data, size);
    const QByteArray all = joined(arrivals);
    checkRequest(arrivals.isEmpty() ? QByteArray() : arrivals.first());
    checkRequest(all);
    checkUploadHeader(arrivals, all);
    FUZZ_CHECK(holdsUploadMarker(all) == all.contains("|UPLOAD|"));
    return 0;
}
