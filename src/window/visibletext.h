#pragma once

#include <QString>

// How the window shows text that came from outside (names, replies) in its log and boxes.
namespace VisibleText {

// text with every control character, line or paragraph separator and bidirectional override
// written out as an escape ("\n", "\t", "\0", "\x1b", "\u2028"), so that it is one line that
// reads in the order it was sent. Every other character stays as it is.
QString shown(const QString &text);

} // namespace VisibleText
