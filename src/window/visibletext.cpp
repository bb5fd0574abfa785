#include "visibletext.h"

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

} // namespace VisibleText
