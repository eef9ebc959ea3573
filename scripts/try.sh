#!/usr/bin/env bash
# Installs what is needed, builds, and starts the OneBot simulator's console
# with the bot connected to it. The bot's log goes to build/try/vantle.log;
# its data files stay in build/try. Arguments are passed to the bot as the
# super users' QQ numbers (default: 20001, the owner of the simulated groups).
# With --reverse first, the bot listens (reverse websocket) and the simulator
# dials it, as most implementations are deployed; --reverse --split dials
# with two connections, API and Event.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target vantle onebot-sim

reverse=()
if [ "${1:-}" = "--reverse" ]; then
  shift
  reverse=(--reverse)
  if [ "${1:-}" = "--split" ]; then shift; reverse+=(--split); fi
fi

port="${VANTLE_SIM_PORT:-6700}"
mkdir -p build/try
cd build/try
if [ "${#reverse[@]}" -gt 0 ]; then
  # The bot listens on the port; the simulator's own server takes the next.
  cat > config.toml <<TOML
[onebot]
url = []
listen = "127.0.0.1:${port}"
TOML
  sim=(--port "$((port + 1))" --reverse "ws://127.0.0.1:${port}/onebot/v11/ws" "${reverse[@]:1}")
else
  cat > config.toml <<TOML
[onebot]
url = "ws://127.0.0.1:${port}/"
TOML
  sim=(--port "$port")
fi

if [ "$#" -eq 0 ]; then set -- 20001; fi
"$root/build/default/app/vantle" "$@" > vantle.out 2> vantle.log &
bot=$!
trap 'kill "$bot" 2>/dev/null || true' EXIT
"$root/build/default/tools/onebot-sim/onebot-sim" "${sim[@]}"
