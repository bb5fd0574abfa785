#include "visibletext.h"

#include <limits>

namespace VisibleText {

namespace {

QString escaped(char16_t c)
{
    switch (c) {
    case u'\0':
        return QStringLiteral("\\0");
    case u'\t':
        return QStringLiteral("\\t");
    case u'\n':
        return QStringLiteral("\\n");
    case u'\r':
        return QStringLiteral("\\r");
    default:
        break;
    }
    if (c <= 0xff)
        return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

bool isControl(char16_t c)
{
    // C0 and C1 controls with DEL.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool isBidiControl(char16_t c)
{
    // The embeddings, overrides and isolates, which would let a name reorder the text around it.
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// What Qt's text document and layout take for something other than a character: U+2028 breaks
// the line, U+2029 and the frame marks U+FDD0 and U+FDD1 end the block (a paragraph of the log
// pane), and U+FFFC stands for an object and shows as nothing. The frame marks are
// noncharacters, which no text should carry: the rest of their block and U+FFFE and U+FFFF go
// with them.
bool isTextEngineMark(char16_t c)
{
    return c == 0x2028 || c == 0x2029 || (c >= 0xfdd0 && c <= 0xfdef) || c == 0xfffc || c == 0xfffe
        || c == 0xffff;
}

bool needsEscape(char16_t c)
{
    return isControl(c) || isBidiControl(c) || isTextEngineMark(c);
}

// A surrogate pair is one character: it is shown whole or not at all.
bool pairStartsAt(const QString &text, qsizetype i)
{
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
}

QString leftOut(qsizetype characters)
{
    return QStringLiteral(" ... (%1 characters more)").arg(characters);
}

// The result is never longer than maxLength, count included, so that a shortened text stays as
// it is when it is shortened again.
QString cut(const QString &text, qsizetype maxLength, bool escape)
{
    const qsizetype room = maxLength - leftOut(std::numeric_limits<qsizetype>::max()).size();
    QString result;
    result.reserve(qMin(text.size(), maxLength));
    qsizetype cutAt = -1;
    qsizetype cutLength = 0;
    for (qsizetype i = 0; i < text.size();) {
        const char16_t c = text.at(i).unicode();
        const qsizetype width = pairStartsAt(text, i) ? 2 : 1;
        // Empty where the character stays as it is.
        const QString written = escape && needsEscape(c) ? escaped(c) : QString();
        const qsizetype pieceSize = written.isEmpty() ? width : written.size();
        if (cutAt < 0 && result.size() + pieceSize > room) {
            cutAt = i;
            cutLength = result.size();
        }
        if (result.size() + pieceSize > maxLength) {
            result.truncate(cutLength);
            return result + leftOut(text.size() - cutAt);
        }
        if (written.isEmpty())
            result += QStringView(text).mid(i, width);
        else
            result += written;
        i += width;
    }
    return result;
}

} // namespace

QString shown(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (needsEscape(c.unicode()))
            result += escaped(c.unicode());
        else
            result += c;
    }
    return result;
}

QString shown(const QString &text, qsizetype maxLength)
{
    return cut(text, maxLength, true);
}

QString shortened(const QString &text, qsizetype maxLength)
{
    return cut(text, maxLength, false);
}

} // namespace VisibleText
