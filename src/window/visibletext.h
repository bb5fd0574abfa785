#pragma once

#include <QString>

// How the window shows text that came from outside (names, replies) in its log and boxes.
namespace VisibleText {

// text with every character written out as an escape ("\n", "\t", "\0", "\x1b", "\u2028") that
// would break the line, hide text behind an object or reorder the text around it: control
// characters, line and paragraph separators, the bidirectional overrides, the object
// replacement character and the noncharacters that Qt's text engine takes as frame marks.
// Every other character stays as it is.
QString shown(const QString &text);

} // namespace VisibleText
