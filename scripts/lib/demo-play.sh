# shellcheck shell=bash
# The demo's player: opens the demo window on a private virtual X server and
# plays it as a user would, with xdotool — "Detectează token-uri", the PIN,
# "Pornește", and "Pornește" again for the upload refused the first time —
# printing the window's log as it goes, a screenshot after each pass, the
# message tree, the recorded uploads, and a summary of the checks below.
#
# Sourced by scripts/demo (without a display, and for scripts/check-demo);
# it uses scripts/demo's variables (BUILD, DEMO, OUT, PIN, INGEST_LOG) and
# its say/die/pids/groups. The window is followed through the kelvarinlogtap
# plugin (tests/fixtures/tools/log_tap.cpp), which writes the log lines, the
# status line and the places of the buttons under $TAP.

TAP=$DEMO/tap
SHOTS=$DEMO/screens
WID=
printed=0
dialogs=0
failures=0

# ---- what the demo must show -------------------------------------------------
# One check a line: a description and a command that succeeds when it holds.
# They run after the window is closed; log_has/log_starts look at the window's
# log, line by line ("→ " starts each entry).
play_checks() {
  check "certificate #1 refused by SPV" log_starts "→   ✗ respins: "
  check "certificate #2 accepted" log_has "→   ✓ acceptat de ANAF — folosesc cert #2"
  check "first pass: 12 messages downloaded, one CIF without rights" \
    log_has "→ Gata. total=12 descarcate=12 sarite=0 erori=1"
  check "the CIF without rights is reported" log_starts "→ ✗ 40271939: listaMesaje: ANAF error: "
  check "the upload refused on purpose is reported" \
    log_starts "→ ⚠ ingest id=5004271893: ingest POST: HTTP 500: "
  check "second pass: nothing downloaded, the CIF without rights again" \
    log_has "→ Gata. total=12 descarcate=0 sarite=11 erori=1"
  check "second pass: the refused upload sent from the local copy" \
    log_has "→ ↑ ingest 5004271893 [FACTURA] (din local)"
  check "12 messages stored" test "$(count 'mesaj.*')" -eq 12
  check "12 messages marked as forwarded" test "$(count ingested.orvane)" -eq 12
  check "12 uploads recorded" test "$(uploads)" -eq 12
  check "exactly one upload refused (HTTP 500)" test "$(grep -c -- '-> 500' "$INGEST_LOG")" -eq 1
  check "the tree holds 18435725/FACTURA and 36710483/ADEVERINTA_VENIT" \
    test -d "$OUT/18435725/FACTURA" -a -d "$OUT/36710483/ADEVERINTA_VENIT"
  check "no folder for the CIF without rights" test ! -e "$OUT/40271939"
  check "a screenshot after each pass" test -s "$SHOTS/pass-1.png" -a -s "$SHOTS/pass-2.png"
  check "no error dialog" test ! -s "$TAP/dialogs.txt"
}

check() {
  local what=$1
  shift
  if "$@"; then
    say "  ✓ $what"
  else
    say "  ✗ $what"
    failures=$((failures + 1))
  fi
}
log_has() { grep -qxF -- "$1" "$TAP/log.txt" 2>/dev/null; }
log_starts() { awk -v p="$1" 'index($0, p) == 1 { found = 1 } END { exit !found }' "$TAP/log.txt" 2>/dev/null; }
log_matches() { grep -qE -- "$1" "$TAP/log.txt" 2>/dev/null; }
count() { (find "$OUT" -type f -name "$1" 2>/dev/null || true) | wc -l; }
uploads() { if [ -f "$DEMO/ingest/uploads.jsonl" ]; then wc -l <"$DEMO/ingest/uploads.jsonl"; else echo 0; fi; }

# ---- following the window ----------------------------------------------------

# Prints the log lines the window showed since the last call.
pump_log() {
  [ -f "$TAP/log.txt" ] || return 0
  local total
  total=$(wc -l <"$TAP/log.txt")
  if [ "$total" -gt "$printed" ]; then
    tail -n +"$((printed + 1))" "$TAP/log.txt" | head -n "$((total - printed))" | sed 's/^/  │ /'
    printed=$total
  fi
  [ -f "$TAP/dialogs.txt" ] || return 0
  total=$(wc -l <"$TAP/dialogs.txt")
  if [ "$total" -gt "$dialogs" ]; then
    tail -n +"$((dialogs + 1))" "$TAP/dialogs.txt" | head -n "$((total - dialogs))" |
      sed 's/^/  │ [error dialog] /'
    dialogs=$total
  fi
}

# How many times the status line said $1.
status_count() { grep -cxF -- "$1" "$TAP/status.txt" 2>/dev/null || true; }

# The place of a button (by its text) or of a line entry (by its placeholder)
# in the main window: "x y enabled".
place() { awk -F'\t' -v n="$1" '$1 == n { print $2, $3, $4; exit }' "$TAP/places.txt" 2>/dev/null; }

# Waits, printing the log, until the command succeeds; false after $1 seconds.
wait_until() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    pump_log
    if "$@"; then return 0; fi
    if ! kill -0 "$GUI_GROUP" 2>/dev/null; then
      say "(the window is gone: $(tail -n 1 "$DEMO/logs/window.log" 2>/dev/null))"
      return 1
    fi
    sleep 0.3
  done
  pump_log
  return 1
}

enabled() { [ "$(place "$1" | cut -d' ' -f3)" = 1 ]; }
log_seen() { log_matches "$1"; }
passes_ended() { [ $(($(status_count "Terminat.") + $(status_count "Eroare."))) -ge "$1" ]; }
# A message box means the run did not start or failed; nothing more will come.
dialog_shown() { [ -s "$TAP/dialogs.txt" ]; }
pass_over() { passes_ended "$1" || dialog_shown; }

click() {
  local p
  p=$(place "$1")
  [ -n "$p" ] || die "the window shows no \"$1\""
  # shellcheck disable=SC2086
  set -- $p
  xdotool mousemove --window "$WID" "$1" "$2" click 1
}

shot() {
  import -window "$WID" "$SHOTS/$1.png" 2>/dev/null || say "(no screenshot: import failed)"
  say "== screenshot: $SHOTS/$1.png"
}

# ---- the private X server ------------------------------------------------------

# Before anything is built: the player's tools are there.
need_play_tools() {
  local tool
  for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup installs xvfb, xdotool and imagemagick)"
  done
}

start_x() {
  local displayfile=$DEMO/logs/xvfb.display
  rm -f "$displayfile"
  # -displayfd: Xvfb takes a free display number itself and writes it once it
  # accepts clients. A laptop's screen: the notification server (started by
  # the bus for the window's first notification) shows its bubbles at the
  # screen's top right, beside the window at the top left, not over its
  # buttons, and the screenshots copy the screen where the window is.
  Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$displayfile" 2>"$DEMO/logs/xvfb.log" &
  pids+=($!)
  local xvfb=$!
  for _ in $(seq 1 100); do
    if grep -q '^[0-9]' "$displayfile" 2>/dev/null; then break; fi
    kill -0 "$xvfb" 2>/dev/null ||
      die "the virtual X server did not start: $(tail -n 1 "$DEMO/logs/xvfb.log")"
    sleep 0.1
  done
  grep -q '^[0-9]' "$displayfile" || die "the virtual X server did not start within 10 s"
  DISPLAY=:$(head -n 1 "$displayfile")
  export DISPLAY
  say "== private X server on $DISPLAY (Xvfb, 1440x900)"
}

# ---- the play --------------------------------------------------------------

play_demo() {
  start_x
  rm -rf "$TAP" "$SHOTS"
  mkdir -p "$TAP" "$SHOTS"

  # setsid: the window, its D-Bus session and keyring form one process group
  # that the clean-up ends whatever happens here.
  QT_QPA_PLATFORM=xcb QT_PLUGIN_PATH=$BUILD/demo-plugins QT_QPA_GENERIC_PLUGINS=kelvarinlogtap \
    KELVARIN_DEMO_TAP=$TAP setsid scripts/with-keyring "$BUILD/app/kelvarin-gui" \
    >"$DEMO/logs/window.log" 2>&1 &
  GUI_GROUP=$!
  groups+=("$GUI_GROUP")

  have_window() {
    WID=$(xdotool search --onlyvisible --name 'Kelvarin' 2>/dev/null | head -n 1 || true)
    [ -n "$WID" ] && [ -n "$(place "Pornește")" ]
  }
  wait_until 60 have_window ||
    die "the window did not open: $(tail -n 1 "$DEMO/logs/window.log" 2>/dev/null)"
  say "== the window is open; playing it"

  # Saved settings keep the form folded under its summary line.
  if [ -z "$(place "Detectează token-uri")" ]; then
    say "-- press „Setări”: the form is folded under the saved settings' summary"
    click "Setări"
    wait_until 10 enabled "Detectează token-uri" || say "(the form did not open)"
  fi
  say "-- press „Detectează token-uri”"
  click "Detectează token-uri"
  wait_until 30 log_seen '^→ Găsite [0-9]+ token-uri$' || say "(no token list after 30 s)"
  say "-- type the PIN $PIN, press „Pornește”"
  click "PIN token"
  xdotool type --delay 40 "$PIN"
  click "Pornește"
  wait_until 300 pass_over 1 || say "(the first pass did not end)"
  sleep 0.5
  pump_log
  shot pass-1

  if [ "$(status_count "Terminat.")" -ge 1 ] && ! dialog_shown && wait_until 30 enabled "Pornește"; then
    say "-- press „Pornește” again: the refused upload goes out from the local copy"
    click "Pornește"
    wait_until 300 pass_over 2 || say "(the second pass did not end)"
    sleep 0.5
    pump_log
    shot pass-2
  else
    say "(no second pass: the first one did not end well)"
  fi

  # Closing the window ends the program (there is no window manager to ask
  # it politely, so the program is told to end).
  local pid
  pid=$(xdotool getwindowpid "$WID" 2>/dev/null || true)
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$GUI_GROUP" 2>/dev/null || break; sleep 0.1; done
  pump_log

  say ""
  say "== the message tree ($OUT)"
  if [ -d "$OUT" ]; then
    find "$OUT" -mindepth 1 -printf '%P\t%y\t%s\n' | sort | awk -F'\t' '{
      n = split($1, part, "/"); indent = ""
      for (i = 1; i < n; i++) indent = indent "  "
      print "  " indent part[n] ($2 == "d" ? "/" : "  (" $3 " bytes)") }'
  else
    say "  (none)"
  fi
  say ""
  say "== uploads the ingest stand-in saw ($DEMO/ingest/uploads.jsonl)"
  grep -- ' upload ' "$INGEST_LOG" | sed 's/^/  /' || say "  (none)"

  say ""
  say "== checks"
  play_checks
  local passes
  passes=$(($(status_count "Terminat.") + $(status_count "Eroare.")))
  say ""
  say "== summary: passes: $passes, messages stored: $(count 'mesaj.*'), marked as forwarded: $(count ingested.orvane), uploads recorded: $(uploads)"
  say "   window log: $TAP/log.txt; screenshots: $SHOTS/"
  if [ "$failures" -eq 0 ]; then
    say "== the demo did what the README says"
    return 0
  fi
  say "== $failures check(s) failed"
  return 1
}
