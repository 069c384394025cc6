#!/bin/sh
# Runs a command on a private D-Bus session bus with throw-away HOME and XDG directories. With --keyring, a
# gnome-keyring Secret Service runs on that bus, its login keyring created and unlocked with a fixed password.
# The bus, the keyring daemon and the directories all go when the command ends; its exit status is returned.
set -u
keyring=no
if [ "${1:-}" = "--keyring" ]; then
  keyring=yes
  shift
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lv-bus-XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
mkdir -m 700 "$tmp/run"
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export LV_WITH_KEYRING="$keyring"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- sh -c '
  if [ "$LV_WITH_KEYRING" = yes ]; then
    printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  fi
  exec "$@"' sh "$@"
