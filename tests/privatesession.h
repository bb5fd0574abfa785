#pragma once

#include <map>
#include <string>

// Every test runs in a private session (tests/private-session): HOME, the XDG folders and TMPDIR
// inside the session's own folder, no display, and no D-Bus session but one listening inside
// that folder. Linking the test support library makes each test executable check this before
// main: started outside any session it starts itself again through tests/private-session, and
// in a session that leaks it refuses to run.
namespace PrivateSession {

using Environment = std::map<std::string, std::string>;

// What gives away that the environment is not a whole private session; empty when it is.
std::string problem(const Environment &environment);

} // namespace PrivateSession
