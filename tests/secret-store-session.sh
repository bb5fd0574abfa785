#!/bin/sh
# Runs a command against a desktop secret store in a given state, in a D-Bus session of its own,
# with no display (so no unlock prompt can appear). The caller gives HOME, XDG_DATA_HOME and a
# private XDG_RUNTIME_DIR, where the bus listens. Afterwards, for the keyring states, prints the
# hosts that the keyring holds for Tidelock, one "stored<TAB>host" line each, read with the
# keyring unlocked.
# Usage: secret-store-session.sh STATE COMMAND...
#   no-bus      no D-Bus session at all
#   no-service  a private bus on which no secret service exists or can be started
#   silent      a private bus whose secret service is started but never answers
#   locked      a GNOME Keyring whose login keyring is locked
#   unlocked    a GNOME Keyring whose login keyring is unlocked
set -eu

state=$1
shift
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
keyring_password=tidelock-child-keyring

# bus_config [standard]: a bus listening in XDG_RUNTIME_DIR that starts services from a folder of
# its own; with "standard" also the system's session services, as a desktop's bus does.
bus_config() {
    standard=""
    [ "${1:-}" = standard ] && standard="<standard_session_servicedirs/>"
    services=$XDG_RUNTIME_DIR/services
    mkdir -p "$services"
    cat >"$XDG_RUNTIME_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <servicedir>$services</servicedir>
  $standard
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

case $state in
no-bus)
    exec "$@"
    ;;
no-service)
    bus_config
    exec dbus-run-session --config-file="$XDG_RUNTIME_DIR/bus.conf" -- "$@"
    ;;
silent)
    bus_config
    # The bus starts this "service" on the first call and waits for it to take the name.
    printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 3\n' \
        >"$XDG_RUNTIME_DIR/services/org.freedesktop.secrets.service"
    exec dbus-run-session --config-file="$XDG_RUNTIME_DIR/bus.conf" -- "$@"
    ;;
locked | unlocked)
    # A call that comes before the daemon has taken its name starts it, as on a desktop.
    bus_config standard
    exec dbus-run-session --config-file="$XDG_RUNTIME_DIR/bus.conf" -- sh -c '
        state=$1 password=$2
        shift 2
        echo -n "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        if [ "$state" = locked ]; then
            dbus-send --session --print-reply --dest=org.freedesktop.secrets \
                /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
                array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
        fi
        status=0
        "$@" || status=$?
        echo -n "$password" | gnome-keyring-daemon --replace --unlock --components=secrets \
            >/dev/null 2>&1
        secret-tool search --all server Tidelock 2>&1 >/dev/null |
            sed -n "s/^attribute\.user = /stored\t/p"
        exit $status
    ' sh "$state" "$keyring_password" "$@"
    ;;
*)
    echo "unknown state: $state" >&2
    exit 2
    ;;
esac
