# Runs a test program on the current X display with a system tray: trayer, a small XEmbed tray host,
# owns the display's tray selection for the length of the run.
set -eu
trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 24 \
  --transparent false --expand false >/dev/null 2>&1 &
tray=$!
trap 'kill "$tray" 2>/dev/null || true; wait "$tray" 2>/dev/null || true' EXIT
"$@"
