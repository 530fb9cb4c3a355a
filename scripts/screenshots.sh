#!/usr/bin/env bash
# Pictures of the main window for the README, English and Japanese:
#   scripts/screenshots.sh [--offscreen] [--no-build] [build-dir [out-dir]]
# For each language the console equipment ("e": automatic reply) runs as a
# second process on a copy of samples/ with a free port, and the screenshot
# driver (pelmora-shot) starts the window program by its own start-up path,
# connects, selects, sends S1F1 and S1F3 from the message tree, steps the
# host sample scenario and saves the frame into out-dir/window-en.png and
# out-dir/window-ja.png (default: docs/).
# The pictures are taken on Xvfb (xvfb-run, the xcb platform, a 1280 x 900 x
# 24 screen); --offscreen takes them on the offscreen platform instead, a
# check that needs no X server (the test suite runs it so).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
offscreen=0
build_first=1
while [ $# -gt 0 ]; do
  case "$1" in
    --offscreen) offscreen=1; shift ;;
    --no-build) build_first=0; shift ;;
    *) break ;;
  esac
done
build="${1:-$here/build}"
out="${2:-$here/docs}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

if [ "$build_first" = 1 ]; then
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target pelmora pelmora-console pelmora-shot
fi
build="$(cd "$build" && pwd)"
console="$build/pelmora-console"
shot="$build/pelmora-shot"
for tool in "$console" "$shot"; do
  if [ ! -x "$tool" ]; then
    echo "screenshots: $tool is missing; build it first" >&2
    exit 1
  fi
done
if [ "$offscreen" = 0 ] && ! command -v xvfb-run >/dev/null 2>&1; then
  echo "screenshots: xvfb-run is missing (scripts/setup.sh installs xvfb and xauth)" >&2
  exit 1
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

work="$(mktemp -d)"
equip_pid=""
cleanup() {
  exec 4>&- 2>/dev/null || true
  if [ -n "$equip_pid" ] && kill -0 "$equip_pid" 2>/dev/null; then kill -9 "$equip_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

take() { # language program-name picture
  local lang="$1" name="$2" picture="$3"
  local dir="$work/$lang"
  # The files only: trace files of earlier runs stay behind.
  mkdir -p "$dir/samples/trace" "$dir/settings"
  find "$here/samples" -maxdepth 1 -type f -exec cp {} "$dir/samples/" \;
  # A free port: one that nothing answers on now.
  local port=""
  for _ in $(seq 1 50); do
    local p=$(( 20000 + RANDOM % 40000 ))
    if ! listening "$p"; then port="$p"; break; fi
  done
  if [ -z "$port" ]; then
    echo "screenshots: no free port found" >&2
    return 1
  fi
  sed -i "s/^\(PORT[[:space:]]*=[[:space:]]*\)[0-9]*/\1$port/" "$dir/samples/zrs.ini"

  mkfifo "$dir/equip.in"
  (cd "$dir/samples" && exec "$console" e -i zrs.ini +s equip.ssl <"$dir/equip.in" >"$dir/equip.out" 2>&1) &
  equip_pid=$!
  exec 4>"$dir/equip.in"  # the equipment's input stays open until the picture is taken
  local waited=0
  until listening "$port"; do
    sleep 0.2
    waited=$((waited + 1))
    if [ "$waited" -ge 100 ] || ! kill -0 "$equip_pid" 2>/dev/null; then
      echo "screenshots: the console equipment does not listen on $port" >&2
      cat "$dir/equip.out" >&2 || true
      return 1
    fi
  done

  # Run in the samples' copy: the window shows the files by their names.
  local rc=0
  if [ "$offscreen" = 1 ]; then
    (cd "$dir/samples" && QT_QPA_PLATFORM=offscreen "$shot" "$name" "$dir/settings" zrs.ini host.ssl "$picture") ||
      rc=$?
  else
    (cd "$dir/samples" && xvfb-run -a -s "-screen 0 1280x900x24" env QT_QPA_PLATFORM=xcb \
      "$shot" "$name" "$dir/settings" zrs.ini host.ssl "$picture") || rc=$?
  fi

  printf '0\n' >&4 || true
  exec 4>&-
  local n=0
  while kill -0 "$equip_pid" 2>/dev/null && [ "$n" -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
  if kill -0 "$equip_pid" 2>/dev/null; then kill -9 "$equip_pid" 2>/dev/null || true; fi
  wait "$equip_pid" 2>/dev/null || true
  equip_pid=""
  if [ "$rc" -ne 0 ]; then
    echo "screenshots: the driver ended with $rc ($lang)" >&2
    return 1
  fi
}

take en pelmorae "$out/window-en.png"
take ja pelmora "$out/window-ja.png"
echo "screenshots: $out/window-en.png $out/window-ja.png"
