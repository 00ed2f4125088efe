# Runs a test program against a fresh, unlocked gnome-keyring on the current (private) session
# bus. The keyring's files live in a throw-away HOME.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
