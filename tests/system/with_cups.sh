#!/usr/bin/env bash
# Runs a command against a private, throw-away CUPS with two fake network printers.
#
#   with_cups.sh COMMAND [ARG...]
#
# Environment the command gets (on top of its own):
#   CUPS_SERVER        the private cupsd's domain socket; lpr, lpstat and lpadmin (and a server
#                      started by the command) talk to it and to nothing else
#   TB_CUPS_RAW_QUEUE  Label_Writer: a queue without a driver, device socket://127.0.0.1:PORT
#   TB_CUPS_RAW_SINK   folder where each job that queue delivers lands as job-1.bin, job-2.bin, ...
#   TB_CUPS_DOC_QUEUE  ZPL_Doc: a queue with CUPS's sample ZPL driver; documents arrive as ZPL
#                      starting "~DGR:CUPS.GRF,", "-o raw" jobs unchanged
#   TB_CUPS_DOC_SINK   its folder of job-N.bin files
#   TB_CUPS_DIR        the private folder (cupsd's log: $TB_CUPS_DIR/cups/log/error_log)
# A job-N.bin file appears whole (renamed into place once the printer connection closed); poll for
# it with a generous deadline, delivery goes through cupsd's queue and takes a moment. N counts the
# connections to that printer from 1, so remember which files were there before a job.
# lpr and lpstat translate their messages by LANG, LC_ALL and LC_MESSAGES: set them to C where a
# test compares lpr's exact complaint ("lpr: Error - The printer or class does not exist.").
# Runs as root (cupsd's filters then run as lp) or as any other user.
#
# Exit status: the command's; 1 when the fixture itself cannot start. On every way out cupsd and
# the fake printers are stopped by PID. The folder is removed when the command succeeded and kept,
# with its path on stderr, when it did not.
#
# Installs nothing: cups, cups-client, cups-bsd and python3 come from the project's set-up script.
set -euo pipefail

PY=/usr/bin/python3  # Debian's, not whatever python3 comes first on PATH
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
die() { echo "with_cups.sh: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: with_cups.sh COMMAND [ARG...]"
[ -x /usr/sbin/cupsd ] || die "cupsd not found at /usr/sbin/cupsd: install Debian's cups, cups-client and cups-bsd (the project's set-up script does)"
[ -x /usr/lib/cups/backend/socket ] || die "CUPS's socket backend is missing: install Debian's package cups (not only cups-daemon)"
for tool in lpadmin lpr lpstat; do
    command -v "$tool" >/dev/null || die "$tool not found: install Debian's cups-client and cups-bsd"
done
[ -x "$PY" ] || die "$PY not found"

# cupsd runs backends and filters as user lp, which must reach the spool inside this folder.
W=$(mktemp -d /tmp/tb-cups.XXXXXX)
chmod 755 "$W"
C="$W/cups"
PIDS=()
RC=1

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do
        for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    if [ "$RC" = 0 ]; then
        rm -rf "$W"
    else
        echo "with_cups.sh: kept $W for inspection" >&2
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Polls "$@" every 0.05 s for up to 30 s.
wait_for() {
    local _
    for _ in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
    return 1
}

start_sink() {  # start_sink NAME: sets PORT
    "$PY" "$HERE/printer_sink.py" "$W/$1.port" "$W/$1" &
    PIDS+=($!)
    wait_for test -s "$W/$1.port" || die "the fake printer $1 did not start"
    PORT=$(cat "$W/$1.port")
}
start_sink raw; RAW_PORT=$PORT
start_sink doc; DOC_PORT=$PORT

mkdir -p "$C/log"
cat >"$C/cups-files.conf" <<CONF
ServerRoot $C
StateDir $C/state
CacheDir $C/cache
RequestRoot $C/spool
AccessLog $C/log/access_log
ErrorLog $C/log/error_log
PageLog $C/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
CONF
if [ "$(id -u)" != 0 ]; then
    # Not root: cupsd cannot switch to lp, so everything runs as the calling user.
    printf 'User %s\nGroup %s\nSystemGroup %s\n' "$(id -un)" "$(id -gn)" "$(id -gn)" >>"$C/cups-files.conf"
fi
cat >"$C/cupsd.conf" <<CONF
LogLevel warn
Listen $C/cups.sock
Browsing No
WebInterface No
DefaultAuthType None
PreserveJobHistory No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
/usr/sbin/cupsd -f -c "$C/cupsd.conf" -s "$C/cups-files.conf" &
PIDS+=($!)
export CUPS_SERVER="$C/cups.sock"
scheduler_up() { lpstat -r 2>/dev/null | grep -q 'is running'; }
if ! wait_for scheduler_up; then
    cat "$C/log/error_log" >&2 2>/dev/null || true
    die "the private cupsd did not come up"
fi

lpadmin -p Label_Writer -E -v "socket://127.0.0.1:$RAW_PORT" ||
    die "lpadmin could not add Label_Writer"
# lpadmin warns on stderr that drivers are deprecated; show it only when it fails.
if ! out=$(lpadmin -p ZPL_Doc -E -v "socket://127.0.0.1:$DOC_PORT" -m drv:///sample.drv/zebra.ppd 2>&1); then
    echo "$out" >&2
    die "lpadmin could not add ZPL_Doc with the sample ZPL driver"
fi

export TB_CUPS_DIR="$W"
export TB_CUPS_RAW_QUEUE=Label_Writer TB_CUPS_RAW_SINK="$W/raw"
export TB_CUPS_DOC_QUEUE=ZPL_Doc TB_CUPS_DOC_SINK="$W/doc"

set +e
"$@"
RC=$?
set -e
exit "$RC"
