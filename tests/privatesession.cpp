/*
 * Keeps each test executable away from the user's own settings, files, display and bus. A
 * constructor run before main reads the environment. If the session variable is absent, it
 * replaces the process through the private-session launcher, passing its own executable path and
 * then the same arguments. If the variable is present, problem() checks the environment, and the
 * process exits with status 1 on the first problem it names.
 */
#include "privatesession.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char *const SessionVariable = "TIDELOCK_TEST_SESSION";

// Whether path lies at or below folder and never climbs with "..": with folder "/s", "/s" and
// "/s/home" pass, "/sx" fails because the prefix compared is "/s/", and "/s/a/.." fails.
bool inside(const std::string &path, const std::string &folder)
{
    const bool climbs = path.find("/../") != std::string::npos
        || (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
    return !climbs && (path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0);
}

// The socket paths of a D-Bus address list; empty when any address is not a unix socket path.
std::vector<std::string> busPaths(const std::string &addresses)
{
    std::vector<std::string> paths;
    size_t start = 0;
    while (start <= addresses.size()) {
        const size_t end = std::min(addresses.find(';', start), addresses.size());
        const std::string address = addresses.substr(start, end - start);
        start = end + 1;
        if (address.empty())
            continue;
        const std::string prefix = "unix:path=";
        if (address.compare(0, prefix.size(), prefix) != 0)
            return {};
        // The path runs up to the first ','; with none, substr clamps the npos-based length to the
        // rest: "unix:path=/s/bus,guid=x" gives "/s/bus".
        paths.push_back(address.substr(prefix.size(), address.find(',') - prefix.size()));
    }
    return paths;
}

PrivateSession::Environment currentEnvironment()
{
    PrivateSession::Environment environment;
    for (char **entry = environ; *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (equals)
            environment[std::string(*entry, equals - *entry)] = equals + 1;
    }
    return environment;
}

std::string ownPath()
{
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so the returned size bounds the string; failure gives an
    // empty path.
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, size) : std::string();
}

} // namespace

// Runs before main, and before any Qt or test code can read a setting or reach a bus. glibc
// hands constructors the program's arguments.
extern "C" __attribute__((constructor)) void tidelock_private_session_guard(
    int argc, char **argv, char **)
{
    const PrivateSession::Environment environment = currentEnvironment();
    const char *name = argc > 0 ? argv[0] : "test";
    // Only the variable's absence triggers the restart; a set but empty value goes on to
    // problem(), which rejects it.
    if (environment.count(SessionVariable) == 0) {
        const std::string self = ownPath();
        std::vector<char *> arguments = {
            const_cast<char *>(TIDELOCK_PRIVATE_SESSION), const_cast<char *>(self.c_str())};
        for (int i = 1; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        std::fprintf(stderr, "%s: not in a private session; starting again through %s\n", name,
            TIDELOCK_PRIVATE_SESSION);
        // execv returns only when it fails; with no path of its own the restart is not tried at
        // all.
        if (!self.empty())
            execv(arguments[0], arguments.data());
        std::fprintf(stderr, "%s: refusing to run outside a private session: cannot start %s: %s\n",
            name, TIDELOCK_PRIVATE_SESSION, std::strerror(errno));
        _exit(1);
    }
    const std::string problem = PrivateSession::problem(environment);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: refusing to run: %s\n", name, problem.c_str());
        _exit(1);
    }
}

std::string PrivateSession::problem(const Environment &environment)
{
    const auto value = [&environment](const std::string &name) {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    const std::string session = value(SessionVariable);
    // The session folder must be absolute and not "/" itself, since every other path is checked
    // against it.
    if (session.empty() || session[0] != '/' || session == "/")
        return std::string(SessionVariable) + " names no session folder";
    // These five must be set; the cache and state folders in the next loop may be absent, but if
    // set they must lie inside the session too.
    for (const char *name :
        {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        if (value(name).empty())
            return std::string(name) + " is not set";
    }
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
             "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const std::string path = value(name);
        if (!path.empty() && !inside(path, session))
            return std::string(name) + " (" + path + ") lies outside the session " + session;
    }
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!value(name).empty())
            return std::string(name) + " (" + value(name) + ") is set";
    }
    // An unset bus is accepted; a set one must consist only of unix socket paths inside the
    // session, so an abstract or TCP address is rejected.
    const std::string bus = value("DBUS_SESSION_BUS_ADDRESS");
    if (!bus.empty()) {
        const std::vector<std::string> paths = busPaths(bus);
        if (paths.empty())
            return "the D-Bus session " + bus + " is not a socket of the session " + session;
        for (const std::string &path : paths) {
            if (!inside(path, session))
                return "the D-Bus session " + bus + " lies outside the session " + session;
        }
    }
    return std::string();
}
