#!/usr/bin/env bash
# The Debian packages from a build folder: built with cpack, installed into a throw-away
# root (on this machine itself under CI=true as root, purged after), the installed
# programs started and stopped, the service units checked by systemd-analyze, and
# removal leaving the user's data.
#   tests/package/package_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n ${on_machine:-} ]]; then dpkg --purge quillmark quillmark-server >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/out/quillmark_*.deb "$tmp"/out/quillmark-server_*.deb)
for deb in "${debs[@]}"; do [[ -f $deb ]] || fail "no package $deb"; done

# The runtime libraries come from the executables, never a development package.
for deb in "${debs[@]}"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "$(basename "$deb"): no computed dependencies: $depends"
  [[ $depends != *-dev* ]] || fail "$(basename "$deb") depends on a development package: $depends"
done
[[ $(dpkg-deb -f "${debs[0]}" Depends) == *libwebkit2gtk-4.1-0* ]] ||
  fail "quillmark does not depend on WebKitGTK"

# A root of its own with an empty package database; the user's home inside it, so that
# only the packages' own doing could take its data away.
if [[ ${CI:-} == true && $(id -u) == 0 ]] && ! dpkg-query -W quillmark >/dev/null 2>&1 &&
   ! dpkg-query -W quillmark-server >/dev/null 2>&1; then
  on_machine=1
  root=""
  dpkg_root=()
  home="$tmp/home"
else
  root="$tmp/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # The maintainer scripts run outside it, with DPKG_ROOT naming it (they leave it alone).
  dpkg_root=(--root="$root" --log=/dev/null --force-depends --force-not-root --force-bad-path
             --force-script-chrootless)
  home="$root/home/dev"
fi
dpkg "${dpkg_root[@]}" -i "${debs[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
bin="$root/usr/bin"
for f in "$bin/quillmark" "$bin/quillmark-headless" "$bin/quillmark-desktop" "$bin/quillmark-server"; do
  [[ -x $f ]] || fail "$f is not installed"
done
for f in usr/lib/systemd/user/quillmark.service usr/lib/systemd/system/quillmark-server.service \
         usr/share/applications/quillmark.desktop usr/share/man/man1/quillmark.1 \
         usr/share/man/man1/quillmark-server.1 usr/share/icons/hicolor/256x256/apps/quillmark.png; do
  [[ -f $root/$f ]] || fail "/$f is not installed"
done

mkdir -p "$home"
user_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config")
run() { "${user_env[@]}" "$@"; }
version=$(run "$bin/quillmark" --version) || fail "quillmark --version"
[[ $version == "quillmark "* ]] || fail "quillmark --version printed: $version"
run "$bin/quillmark-server" --help >/dev/null || fail "quillmark-server --help"
version=$(run "$bin/quillmark-server" --version) || fail "quillmark-server --version"
[[ $version == "quillmark-server "* ]] || fail "quillmark-server --version printed: $version"

# Claude Code connected by a Quillmark that ran from a clone: the installed one's first
# start points the hook at itself.
mkdir -p "$home/.config/Quillmark" "$home/.claude"
echo '{"enabled":{"claude":true}}' >"$home/.config/Quillmark/settings.json"
cat >"$home/.claude/settings.json" <<'JSON'
{"hooks": {"Stop": [{"hooks": [{"type": "command", "timeout": 5,
  "command": "\"/home/dev/src/quillmark/build/quillmark\" quillmark-hook-claude"}]}]}}
JSON

# The service, then an instance pointed at it, each started and stopped by a signal.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${user_env[@]}" "$bin/quillmark-server" --listen "127.0.0.1:$port" --data "$home/server" >"$tmp/server.log" 2>&1 &
server=$!
pids+=("$server")
for _ in $(seq 100); do
  curl -fsS --max-time 1 "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS --max-time 2 "http://127.0.0.1:$port/healthz" >/dev/null ||
  { cat "$tmp/server.log"; fail "the installed quillmark-server did not answer"; }

"${user_env[@]}" QUILLMARK_DEV=1 QUILLMARK_API_URL="http://127.0.0.1:$port" "$bin/quillmark" --headless \
  >"$tmp/instance.log" 2>&1 &
instance=$!
pids+=("$instance")
for _ in $(seq 200); do
  run "$bin/quillmark" status >/dev/null 2>&1 && break
  sleep 0.1
done
run "$bin/quillmark" status >"$tmp/status.txt" 2>&1 || { cat "$tmp/instance.log" "$tmp/status.txt"; fail "quillmark status"; }
[[ $(readlink "/proc/$instance/exe") == "$bin/quillmark-headless" ]] ||
  fail "the instance runs $(readlink "/proc/$instance/exe"), not the installed quillmark-headless"
# (in JSON, the quotes around the path take a backslash)
grep -qF "\\\"$bin/quillmark\\\" quillmark-hook-claude" "$home/.claude/settings.json" &&
  ! grep -q /home/dev/src "$home/.claude/settings.json" ||
  fail "the hooks do not name the installed program: $(cat "$home/.claude/settings.json")"
kill -TERM "$instance" "$server"
status=0; wait "$instance" || status=$?
[[ $status == 0 ]] || { cat "$tmp/instance.log"; fail "the instance ended with $status on SIGTERM"; }
wait "$server" || true
pids=()
[[ -f $home/.config/Quillmark/settings.json ]] || fail "the instance kept no settings"

# The units as systemd reads them, with the installed programs where they were put.
command -v systemd-analyze >/dev/null || fail "no systemd-analyze (the systemd package)"
{
  mkdir -p "$tmp/units" "$tmp/xdg"
  chmod 700 "$tmp/xdg"
  for unit in system/quillmark-server.service user/quillmark.service; do
    sed "s|=/usr/bin/|=$bin/|" "$root/usr/lib/systemd/$unit" >"$tmp/units/${unit#*/}"
  done
  # A key systemd does not know is only a warning to it; here it is a fault.
  verify() {
    local out
    out=$("$@" 2>&1) || { echo "$out"; return 1; }
    [[ -z $out ]] || { echo "$out"; return 1; }
  }
  verify systemd-analyze verify --man=no "$tmp/units/quillmark-server.service" ||
    fail "systemd-analyze verify quillmark-server.service"
  verify env XDG_RUNTIME_DIR="$tmp/xdg" systemd-analyze --user verify --man=no \
    "$tmp/units/quillmark.service" || fail "systemd-analyze verify quillmark.service"
  # The hardening keeps the service's exposure at "OK" (2.0 of 10 at most).
  systemd-analyze security --offline=yes --threshold=20 "$tmp/units/quillmark-server.service" \
    >"$tmp/security.txt" || { cat "$tmp/security.txt"; fail "quillmark-server.service is exposed"; }
}

# Enabled, as systemctl enable leaves it: purging forgets that.
wants="$root/etc/systemd/system/multi-user.target.wants"
if [[ -z ${on_machine:-} ]]; then
  mkdir -p "$wants"
  ln -s /usr/lib/systemd/system/quillmark-server.service "$wants/"
fi
dpkg "${dpkg_root[@]}" --purge quillmark quillmark-server >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
on_machine=""
[[ ! -e $bin/quillmark && ! -e $bin/quillmark-server ]] || fail "removal left the programs"
[[ ! -L $wants/quillmark-server.service ]] || fail "purging left the service enabled"
[[ -f $home/.config/Quillmark/settings.json && -d $home/server ]] || fail "removal took the user's data"
echo "packages: $(cd "$tmp/out" && echo *.deb) install, run and purge"
