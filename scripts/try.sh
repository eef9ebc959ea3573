#!/usr/bin/env bash
# Installs what is needed, builds, and starts the OneBot simulator's console
# with the bot connected to it. The bot's log goes to build/try/vantle.log;
# its data files and its settings (build/try/config.toml, written at the
# first run and kept after it, so edits to it last) stay in build/try.
# --console turns the browser console on (http://127.0.0.1:8080/, or the
# port VANTLE_CONSOLE_PORT names). With --reverse, the bot listens (reverse
# websocket) and the simulator dials it, as most implementations are
# deployed; --reverse --split dials with two connections, API and Event. That
# bot keeps its settings and data in build/try/reverse. Other arguments are
# passed to the bot as the super users' QQ numbers (default: 20001, the
# owner of the simulated groups).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

console=""
reverse=()
split=()
users=()
for arg in "$@"; do
  case "$arg" in
    --console) console=1 ;;
    --reverse) reverse=(--reverse) ;;
    --split) split=(--split) ;;
    *) users+=("$arg") ;;
  esac
done

scripts/install-deps.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target vantle onebot-sim

port="${VANTLE_SIM_PORT:-6700}"
dir=build/try
if [ "${#reverse[@]}" -gt 0 ]; then dir=build/try/reverse; fi
mkdir -p "$dir"
cd "$dir"
if [ ! -e config.toml ]; then
  if [ "${#reverse[@]}" -gt 0 ]; then
    # The bot listens on the port; the simulator's own server takes the next.
    cat > config.toml <<TOML
[onebot]
url = []
listen = "127.0.0.1:${port}"
TOML
  else
    cat > config.toml <<TOML
[onebot]
url = "ws://127.0.0.1:${port}/"
TOML
  fi
fi
if [ "${#reverse[@]}" -gt 0 ]; then
  sim=(--port "$((port + 1))" --reverse "ws://127.0.0.1:${port}/onebot/v11/ws" "${split[@]}")
else
  sim=(--port "$port")
fi
if [ -n "$console" ] && ! grep -q '^\[console\]' config.toml; then
  cat >> config.toml <<TOML

[console]
listen = "127.0.0.1:${VANTLE_CONSOLE_PORT:-8080}"
TOML
fi
if [ -n "$console" ]; then
  listen="$(sed -n '/^\[console\]/,/^\[/s/^listen *= *"\(.*\)"/\1/p' config.toml | head -n 1)"
  echo "The console: http://${listen}/ (settings in $dir/config.toml)"
fi

if [ "${#users[@]}" -eq 0 ]; then users=(20001); fi
"$root/build/default/app/vantle" "${users[@]}" > vantle.out 2> vantle.log &
bot=$!
trap 'kill "$bot" 2>/dev/null || true' EXIT
"$root/build/default/tools/onebot-sim/onebot-sim" "${sim[@]}"
