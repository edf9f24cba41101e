#!/usr/bin/env bash
# Installs what is missing, builds, and starts the staged launcher on the bundled demo server.
# Without a display it runs under Xvfb, saves a screenshot once the page has loaded and keeps
# running until interrupted (Ctrl-C).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

launcher="$root/build/stage/quillora-local"
if [ -n "${APPDATA:-}" ]; then data="$APPDATA/Quillora Local"
elif [ "${XDG_DATA_HOME:-}" = /* ] 2>/dev/null; then data="$XDG_DATA_HOME/Quillora Local"
else data="${HOME:-.}/.local/share/Quillora Local"; fi
echo "Registro del lanzador: $data/servidor-local.log"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$launcher"
fi

# No display: a virtual one of our own.
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
read -r display <&3
export DISPLAY=":$display"
"$launcher" &
launcher_pid=$!
stop() {
  kill -INT "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# The demo page reports its onload; painting follows shortly after in software rendering.
node -e '
  const deadline = Date.now() + 90000;
  (async function poll() {
    try {
      const events = await (await fetch("http://127.0.0.1:8788/eventos")).json();
      if (events.some((e) => e.includes("onload"))) return;
    } catch (_) {}
    if (Date.now() > deadline) process.exit(1);
    setTimeout(poll, 200);
  })();' || echo "La página no avisó de su carga; la captura puede salir vacía."
sleep 2
import -display "$DISPLAY" -window root "$root/build/screenshot.png"
echo "Captura de pantalla: $root/build/screenshot.png"
echo "Quillora Local se ejecuta en la pantalla virtual $DISPLAY; Ctrl-C para terminar."
wait "$launcher_pid"
