#pragma once

#include <QString>

// How the window shows text that came from outside (names, replies) in its log and boxes.
namespace VisibleText {

// The longest text a log line or a box shows. The log pane lays out a line without break
// opportunities in time that grows with the square of its length (64 KiB: half a second), and a
// box sizes its label by the whole text; a path of 4096 bytes still fits with the line around it.
inline constexpr qsizetype MaxShownLength = 8192;

// text with every character written out as an escape ("\n", "\t", "\0", "\x1b", "\u2028") that
// would break the line, hide text behind an object or reorder the text around it: control
// characters, line and paragraph separators, the bidirectional overrides, the object
// replacement character and the noncharacters that Qt's text engine takes as frame marks.
// Every other character stays as it is.
QString shown(const QString &text);

// shown(text), cut where it would grow longer than maxLength, with the characters left out
// counted at the end.
QString shown(const QString &text, qsizetype maxLength);

// text, already shown, cut in the same way.
QString shortened(const QString &text, qsizetype maxLength = MaxShownLength);

} // namespace VisibleText
