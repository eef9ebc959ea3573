#!/usr/bin/env bash
# Installs what is needed, builds, and starts the OneBot simulator's console
# with the bot connected to it. The bot's log goes to build/try/vantle.log;
# its data files and its settings (build/try/config.toml, written at the
# first run and kept after it, so edits to it last) stay in build/try.
# --console turns the browser console on (http://127.0.0.1:8080/, or the
# port VANTLE_CONSOLE_PORT names). Other arguments are passed to the bot as
# the super users' QQ numbers (default: 20001, the owner of the simulated
# groups).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

console=""
users=()
for arg in "$@"; do
  case "$arg" in
    --console) console=1 ;;
    *) users+=("$arg") ;;
  esac
done

scripts/install-deps.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target vantle onebot-sim

port="${VANTLE_SIM_PORT:-6700}"
mkdir -p build/try
cd build/try
if [ ! -e config.toml ]; then
  cat > config.toml <<TOML
[onebot]
url = "ws://127.0.0.1:${port}/"
TOML
fi
if [ -n "$console" ] && ! grep -q '^\[console\]' config.toml; then
  cat >> config.toml <<TOML

[console]
listen = "127.0.0.1:${VANTLE_CONSOLE_PORT:-8080}"
TOML
fi
if [ -n "$console" ]; then
  listen="$(sed -n '/^\[console\]/,/^\[/s/^listen *= *"\(.*\)"/\1/p' config.toml | head -n 1)"
  echo "The console: http://${listen}/ (settings in build/try/config.toml)"
fi

if [ "${#users[@]}" -eq 0 ]; then users=(20001); fi
"$root/build/default/app/vantle" "${users[@]}" > vantle.out 2> vantle.log &
bot=$!
trap 'kill "$bot" 2>/dev/null || true' EXIT
"$root/build/default/tools/onebot-sim/onebot-sim" --port "$port"
