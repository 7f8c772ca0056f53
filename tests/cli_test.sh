#!/usr/bin/env bash
# Runs the sorane program as a user would, on a copy of the demo voice bank and song.
# A library that lacks a function a step needs fails that step, naming the function.
#   cli_test.sh SORANE LIBSORLIB SOURCE_DIR
set -uo pipefail
sorane=$1
lib=$2
source=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*" >&2; [ -s "$tmp/err" ] && sed 's/^/    stderr: /' "$tmp/err" >&2; failed=$((failed + 1)); }
skip() { fail "$*"; }

exports=$(nm -D --defined-only "$lib" | awk '{print $3}')
missing=
# have F...: true when the library exports every F; else names the first missing one.
have() {
  local f
  for f; do
    grep -qx "$f" <<< "$exports" || { missing=$f; return 1; }
  done
}

# run ARGS...: runs sorane, keeping stdout, stderr and the exit status.
run() {
  "$sorane" "$@" > "$tmp/out" 2> "$tmp/err"
  status=$?
}

cp -r "$source/demo/voice" "$tmp/voice"
cp "$source/demo/song/demo.ust" "$tmp/demo.ust"
bank="$tmp/voice/sorane_demo"

# --- version ------------------------------------------------------------------------
run version
if [ "$status" -eq 0 ] && grep -qE '^sorane [0-9]+\.[0-9]+\.[0-9]+, sorlib interface version 3$' "$tmp/out"; then
  pass
else
  fail "version: status $status, output '$(cat "$tmp/out")'"
fi

# --- command-line mistakes: status 2, the one line that says what, and where to read more
while IFS='|' read -r label see args; do
  eval "set -- $args"
  run "$@"
  if [ "$status" -eq 2 ] && [ "$(wc -l < "$tmp/err")" -eq 2 ] && grep -q '^sorane: ' "$tmp/err" &&
    [ "$(tail -n 1 "$tmp/err")" = "see '$see'" ]; then
    pass
  else
    fail "usage ($label): status $status"
  fi
done << 'EOF'
unknown command|sorane help|frobnicate x.ust
render without -o|sorane help render|render x.ust
two scores|sorane help inspect|inspect a.ust b.ust
track out of range|sorane help inspect|inspect x.ust --track 4
unknown option|sorane help inspect|inspect x.ust --loud
option without value|sorane help render|render x.ust -o
option of another command|sorane help render|render x.ust -o x.wav --device 1
device not a number|sorane help play|play x.ust --device default
from before the start|sorane help play|play x.ust --from -2
EOF

# --- files refused before any work: clear message, status 1, no output file ----------
# The demo song's settings with no note after them.
awk '/^\[#0000\]/ { exit } { print }' "$tmp/demo.ust" > "$tmp/no-notes.ust"
# Two frames of silence, for an accompaniment placed at the end of what a WAV file holds.
sox -n -r 44100 -c 2 -b 16 "$tmp/short.wav" trim 0 2s
printf '[#TRACKEND]\r\n' >> "$tmp/no-notes.ust"
# A .ustx whose two voice parts on one track overlap.
printf 'resolution: 480\ntracks:\n- singer: sorane_demo\nvoice_parts:\n' > "$tmp/overlap.ustx"
for at in 0 480; do
  printf -- '- duration: 960\n  track_no: 0\n  position: %s\n  notes:\n  - position: 0\n    duration: 480\n    tone: 60\n    lyric: a\n  curves: []\n' "$at" >> "$tmp/overlap.ustx"
done
# An accompaniment in a format that is not read.
sox -n -r 44100 -c 2 -e a-law "$tmp/alaw.wav" synth 0.1 sine 440
while IFS='|' read -r label expect args; do
  eval "set -- $args"
  rm -f "$tmp/out.wav"
  run "$@"
  if [ "$status" -ne 1 ]; then
    fail "$label: status $status, expected 1"
  elif ! grep -qF -- "$expect" "$tmp/err"; then
    fail "$label: no '$expect' in the message"
  elif [ -e "$tmp/out.wav" ]; then
    fail "$label: left $tmp/out.wav behind"
  else
    pass
  fi
done << EOF
missing score|cannot open score '$tmp/missing.ust': No such file or directory|render "$tmp/missing.ust" -o "$tmp/out.wav"
score is a folder|it is a folder, not a score file|render "$tmp/voice" -o "$tmp/out.wav"
output folder missing|the folder '$tmp/no/such' does not exist|render "$tmp/demo.ust" -o "$tmp/no/such/out.wav"
output is a folder|cannot write '$tmp/voice': it is a folder|render "$tmp/demo.ust" -o "$tmp/voice"
voice folder missing|cannot use voice bank '$tmp/nobank': the folder does not exist|render "$tmp/demo.ust" -o "$tmp/out.wav" --voice "$tmp/nobank"
score path not UTF-8|is not valid UTF-8|render "$tmp/"$'\xff'".ust" -o "$tmp/out.wav"
score without notes|nothing to render: the project has no notes and no accompaniment|render "$tmp/no-notes.ust" --voice-root "$tmp/voice" -o "$tmp/out.wav"
overlapping .ustx parts|cannot load score '$tmp/overlap.ustx': two voice parts of one track of the .ustx project overlap in time|render "$tmp/overlap.ustx" --voice-root "$tmp/voice" -o "$tmp/out.wav"
accompaniment in A-law|(SORLIB_ERR_WAVE_FORMAT, 64); it is A-law, 8-bit, 2 channels, 44100 Hz|render "$tmp/demo.ust" --voice-root "$tmp/voice" --wav "$tmp/alaw.wav" -o "$tmp/out.wav"
song longer than a WAV file|the song is 24347.9 s long, and one WAV file holds at most 24347.9 s (6 h 45 min: 1073741814 frames|render "$tmp/demo.ust" --voice-root "$tmp/voice" --wav "$tmp/short.wav" --offset 1073741813f -o "$tmp/out.wav"
EOF

# --- inspect ----------------------------------------------------------------------
# lyric column of `inspect`, one per line; alias0 of the note with lyric $2.
lyrics() { awk 'f && $1 ~ /^[0-9]+$/ { print $8 } $1 == "note" { f = 1 }' "$1"; }
alias0_of() { awk -v l="$2" 'f && $8 == l { print $6; exit } $1 == "note" { f = 1 }' "$1"; }
expected_lyrics="あ か い そ ら お と の な か ら ん ら ま"

if ! have SorLibLoadUstFileW SorLibGetNoteMax SorLibGetNoteLyricW SorLibGetNoteNum SorLibGetNoteOffset \
  SorLibGetNoteLength SorLibGetTempo SorLibGetAliasNum; then
  skip "inspect steps (libsorlib lacks $missing)"
else
  run inspect "$tmp/demo.ust" --voice-root "$tmp/voice"
  got=$(lyrics "$tmp/out" | tr '\n' ' ' | sed 's/ $//')
  # そ: 480 + 480 + 960 ticks of notes and 480 of rest before it, at G4.
  if [ "$status" -ne 0 ]; then
    fail "inspect demo.ust: status $status"
  elif [ "$got" != "$expected_lyrics" ]; then
    fail "inspect demo.ust: lyrics '$got'"
  elif ! grep -qE '^ +3 +2400 +480 +G4\(67\) +120\.00 ' "$tmp/out"; then
    fail "inspect demo.ust: note 3 is not at tick 2400, 480 long, G4, 120 bpm: $(sed -n 8p "$tmp/out")"
  elif ! grep -qE '^notes +14$' "$tmp/out"; then
    fail "inspect demo.ust: note count line missing"
  else
    pass
  fi

  # Alias indices are the oto.ini lines, in file order: そ is line 8, ん line 15.
  if ! have SorLibConvertVoiceTrack; then
    skip "alias indices (libsorlib lacks SorLibConvertVoiceTrack)"
  elif [ "$(alias0_of "$tmp/out" そ)" = 7 ] && [ "$(alias0_of "$tmp/out" ん)" = 14 ] &&
    [ "$(awk 'f && $7 != -1 { n++ } $1 == "note" { f = 1 } END { print n + 0 }' "$tmp/out")" = 0 ]; then
    pass
  else
    fail "inspect demo.ust: alias indices wrong (そ $(alias0_of "$tmp/out" そ), ん $(alias0_of "$tmp/out" ん), slot 1 must be -1)"
  fi

  # A path with a space, kana and a character beyond the 16-bit range (a surrogate pair
  # in UTF-16) reaches the library intact.
  cp "$tmp/demo.ust" "$tmp/うた one 🎵.ust"
  run inspect "$tmp/うた one 🎵.ust" --voice-root "$tmp/voice/"
  if [ "$status" -eq 0 ] && [ "$(lyrics "$tmp/out" | wc -l)" -eq 14 ]; then pass; else fail "inspect of a kana path: status $status"; fi

  # A voice root without the bank: inspect still lists the notes and says what to do;
  # --voice then names the bank directly.
  mkdir -p "$tmp/empty-root"
  run inspect "$tmp/demo.ust" --voice-root "$tmp/empty-root"
  if [ "$status" -eq 0 ] && [ "$(lyrics "$tmp/out" | wc -l)" -eq 14 ] && grep -q -- '--voice-root DIR' "$tmp/err" &&
    grep -qF "$tmp/empty-root" "$tmp/err"; then
    pass
  else
    fail "inspect with a voice root that lacks the bank: status $status"
  fi
  run render "$tmp/demo.ust" -o "$tmp/out.wav" --voice-root "$tmp/empty-root"
  if [ "$status" -eq 1 ] && grep -q 'voice folder that the score names does not exist' "$tmp/err" && [ ! -e "$tmp/out.wav" ]; then
    pass
  else
    fail "render with a voice root that lacks the bank: status $status"
  fi
  if have SorLibSetVoiceW SorLibConvertVoiceTrack; then
    run inspect "$tmp/demo.ust" --voice-root "$tmp/empty-root" --voice "$bank"
    if [ "$status" -eq 0 ] && [ "$(alias0_of "$tmp/out" そ)" = 7 ] && [ ! -s "$tmp/err" ]; then
      pass
    else
      fail "inspect --voice: status $status, alias of そ '$(alias0_of "$tmp/out" そ)'"
    fi
  fi

  # A score cut short: refused by name, with the missing line named.
  head -n 40 "$tmp/demo.ust" > "$tmp/cut.ust"
  run inspect "$tmp/cut.ust" --voice-root "$tmp/voice"
  if [ "$status" -eq 1 ] && grep -qF "cannot load score '$tmp/cut.ust'" "$tmp/err" && grep -qF '[#TRACKEND]' "$tmp/err"; then
    pass
  else
    fail "inspect of a score without [#TRACKEND]: status $status"
  fi
fi

# --- analyse and render -----------------------------------------------------------
if ! have SorLibLoadUstFileW SorLibConvertVoiceTrack SorLibStartCreatingFrqFile SorLibWaitCreatingFrqFile \
  SorLibStopCreatingFrqFile SorLibGetCreatingFrqFileProgress SorLibExportWaveFileW; then
  skip "analyse and render steps (libsorlib lacks $missing)"
else
  # Only the samples the song sings are analysed: it has no さ, た, う or え.
  run analyse "$tmp/demo.ust" --voice-root "$tmp/voice"
  if [ "$status" -ne 0 ]; then
    fail "analyse: status $status"
  elif [ ! -s "$bank/ka.wav.orv" ] || [ ! -s "$bank/n.wav.orv" ] || [ -e "$bank/sa.wav.orv" ]; then
    fail "analyse: analysis files: $(cd "$bank" && ls ./*.orv 2>/dev/null | tr '\n' ' ')"
  else
    pass
  fi

  run render "$tmp/demo.ust" --voice-root "$tmp/voice" -o "$tmp/demo.wav"
  if [ "$status" -ne 0 ]; then
    fail "render: status $status"
  elif ! info=$(soxi "$tmp/demo.wav" 2> /dev/null); then
    fail "render: sox cannot read $tmp/demo.wav"
  elif [ "$(soxi -r "$tmp/demo.wav")" != 44100 ] || [ "$(soxi -c "$tmp/demo.wav")" != 2 ] ||
    [ "$(soxi -b "$tmp/demo.wav")" != 16 ]; then
    fail "render: not 44100 Hz 16-bit stereo: $info"
  else
    # 10,080 ticks of song and one beat after the last note, at 120 bpm: 11 s.
    seconds=$(soxi -D "$tmp/demo.wav")
    peak=$(sox "$tmp/demo.wav" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')
    if ! awk -v s="$seconds" 'BEGIN { exit !(s > 10.95 && s < 11.05) }'; then
      fail "render: $seconds s long, expected 11"
    elif ! awk -v p="$peak" 'BEGIN { exit !(p > 0.01) }'; then
      fail "render: the demo song is silent (peak $peak)"
    elif ! grep -qE '^rendering: [0-9]+ % of 11\.0 s' "$tmp/err" ||
      ! grep -qE '^rendered 11\.0 s of song in [0-9.]+ s \([0-9.]+x real time\)' "$tmp/err"; then
      fail "render: no progress lines and closing line on stderr: $(cat "$tmp/err")"
    else
      pass
    fi
  fi
fi

# --- files given without a command, as when they are dropped on the program: each score
# sung beside itself in turn, anything else named and passed over ----------------------
if have SorLibLoadUstFileW SorLibExportWaveFileW; then
  mkdir -p "$tmp/drop"
  # A voice folder named by its full path needs no voice root.
  sed "s|^VoiceDir=.*|VoiceDir=$bank\r|" "$tmp/demo.ust" > "$tmp/drop/first.UST"
  cp "$tmp/drop/first.UST" "$tmp/drop/second.ust"
  echo "notes" > "$tmp/drop/notes.txt"
  run "$tmp/drop/first.UST" "$tmp/drop/notes.txt" "$tmp/drop/second.ust"
  if [ "$status" -eq 1 ] && [ "$(soxi -D "$tmp/drop/first.wav" 2> /dev/null)" = 11.000000 ] &&
    [ "$(soxi -D "$tmp/drop/second.wav" 2> /dev/null)" = 11.000000 ] &&
    grep -qF "'$tmp/drop/notes.txt' is not a score" "$tmp/err" && [ ! -e "$tmp/drop/notes.wav" ]; then
    pass
  else
    fail "dropped files: status $status, left $(ls "$tmp/drop" | tr '\n' ' ')"
  fi
fi
# No arguments at all (a double-click): what the program is for, on standard error.
run
if [ "$status" -eq 2 ] && grep -q "^Drop .ust or .ustx files on it" "$tmp/err" && [ ! -s "$tmp/out" ]; then
  pass
else
  fail "no arguments: status $status"
fi

# --- Ctrl-C, kill and a closed terminal while rendering: the file there before stays, no
# part of the new one is left -----------------------------------------------------------
if have SorLibLoadUstFileW SorLibExportWaveFileW SorLibGetExportProgress; then
  mkdir -p "$tmp/cut"
  sed 's/^Length=1440\r$/Length=576000\r/' "$tmp/demo.ust" > "$tmp/cut/ten-minutes.ust"
  for signal in INT TERM HUP; do
    echo "the earlier mix" > "$tmp/cut/mix.wav"
    "$sorane" render "$tmp/cut/ten-minutes.ust" --voice-root "$tmp/voice" -o "$tmp/cut/mix.wav" > "$tmp/out" 2> "$tmp/err" &
    pid=$!
    for _ in $(seq 3000); do ls "$tmp/cut"/*.part > /dev/null 2>&1 && break; sleep 0.01; done
    sleep 0.2
    kill -"$signal" "$pid"
    wait "$pid"
    status=$?
    if [ "$status" -eq 130 ] && grep -qF "interrupted; nothing was written, '$tmp/cut/mix.wav' is as it was" "$tmp/err" &&
      [ "$(cat "$tmp/cut/mix.wav")" = "the earlier mix" ] && ! ls "$tmp/cut"/*.part > /dev/null 2>&1; then
      pass
    else
      fail "SIG$signal while rendering: status $status, left $(ls "$tmp/cut" | tr '\n' ' ')"
    fi
  done
fi

# --- voice banks that cannot sing ------------------------------------------------------
# Each case spoils a fresh copy of the demo bank; the command must name what is wrong,
# exit 1 and write no WAV file.
if ! have SorLibGetFrqFileResult; then
  skip "bank fault steps (libsorlib lacks $missing)"
else
  fresh_bank() { rm -rf "$tmp/fb"; mkdir -p "$tmp/fb"; cp -r "$source/demo/voice/sorane_demo" "$tmp/fb/"; chmod -R a+rwX "$tmp/fb"; }
  # A read-only folder stops no root: the program then runs as nobody, from copies of it
  # and its library in the test's folder, since nobody may not reach the build tree.
  as_user() {
    if [ "$(id -u)" -ne 0 ]; then "$@"; return; fi
    local program=$1; shift
    if [ ! -x "$tmp/nobody/sorane" ]; then
      mkdir -p "$tmp/nobody"
      cp "$sorane" "$tmp/nobody/sorane"
      cp -P "$(dirname "$lib")"/libsorlib.so* "$tmp/nobody/"
      chmod -R a+rX "$tmp/nobody"
    fi
    [ "$program" = "$sorane" ] && program=$tmp/nobody/sorane
    LD_LIBRARY_PATH=$tmp/nobody setpriv --reuid=65534 --regid=65534 --clear-groups "$program" "$@"
  }
  fb="$tmp/fb/sorane_demo"
  long="$tmp/fb"; while [ ${#long} -lt 260 ]; do long="$long/dddddddddddddddddddddddddddddddddddddddddddddddd"; done
  chmod a+rwx "$tmp"
  while IFS='|' read -r label spoil expected also; do
    fresh_bank
    bankdir="$fb"
    eval "$spoil"
    expected=$(eval "echo \"$expected\"")
    also=$(eval "echo \"$also\"")
    rm -f "$tmp/fault.wav"
    as_user "$sorane" render "$tmp/demo.ust" --voice "$bankdir" -o "$tmp/fault.wav" > "$tmp/out" 2> "$tmp/err"
    status=$?
    if [ "$status" -eq 1 ] && grep -qF -- "$expected" "$tmp/err" && grep -qF -- "$also" "$tmp/err" &&
      [ ! -e "$tmp/fault.wav" ]; then
      pass
    else
      fail "render with $label: status $status"
    fi
    chmod -R u+w "$tmp/fb"
  done << 'CASES'
read-only bank|chmod a-w "$fb"|notes of '$tmp/demo.ust' have no analysis in voice bank|ka.wav (notes #1 'か', #9 'か')
read-only bank names the folder|chmod a-w "$fb"|the voice bank folder '$fb' is not writable|cannot be created beside the sample
sample and analysis gone|rm -f "$fb/ka.wav" "$fb/ka.wav.orv"|the sample file is missing:|ka.wav (notes #1 'か', #9 'か')
sample cut inside its header|head -c 30 "$source/demo/voice/sorane_demo/ka.wav" > "$fb/ka.wav"|the sample is not a WAV file the analysis can read (cut short, or an unsupported format):|ka.wav: not a RIFF/WAVE file with a
sample in A-law|cp "$tmp/alaw.wav" "$fb/ka.wav"|an unsupported format):|ka.wav: A-law, 8-bit, 2 channels, 44100 Hz (notes #1 'か', #9 'か')
analysis path is a folder|mkdir "$fb/ka.wav.orv"|cannot be created beside the sample (a read-only folder, a folder in its place, or a name too long):|ka.wav (notes #1 'か', #9 'か')
random 50 MB oto.ini|head -c 50000000 /dev/urandom > "$fb/oto.ini"|none of the 14 notes of '$tmp/demo.ust' has a sample|
bank path of 260 characters|mkdir -p "$long" && mv "$fb" "$long/" && bankdir="$long/sorane_demo"|characters long, and the library reads voice banks only in folders of at most 258|
oto.ini line climbing out of the bank|mkdir "$tmp/fb/outside" && cp "$fb/ka.wav" "$tmp/fb/outside/" && LC_ALL=C sed -i 's#^ka.wav=#../outside/ka.wav=#' "$fb/oto.ini"|names a sample outside the voice bank's folder|../outside/ka.wav, oto.ini line 6 (notes #1 'か', #9 'か')
sample linked to a file outside the bank|mv "$fb/ka.wav" "$tmp/fb/elsewhere.wav" && ln -s "$tmp/fb/elsewhere.wav" "$fb/ka.wav"|names a sample outside the voice bank's folder|ka.wav, oto.ini line 6 (notes #1 'か', #9 'か')
CASES
  # Nothing of a bank's choosing is read or written outside it.
  fresh_bank
  mkdir "$tmp/fb/outside" && cp "$fb/ka.wav" "$tmp/fb/outside/"
  LC_ALL=C sed -i 's#^ka.wav=#../outside/ka.wav=#' "$fb/oto.ini"
  "$sorane" render "$tmp/demo.ust" --voice "$fb" -o "$tmp/fault.wav" > "$tmp/out" 2> "$tmp/err"
  if [ ! -e "$tmp/fb/outside/ka.wav.orv" ] && ls "$fb"/*.orv > /dev/null 2>&1; then
    pass
  else
    fail "a sample outside the bank was analysed"
  fi
  rm -rf "$tmp/fb"
fi

# --- play ---------------------------------------------------------------------------
# ALSA reads its configuration from a file of the test's alone: a card that does not
# exist, or the device that discards what it is given. Neither needs a sound card.
printf 'pcm.default { type hw card "SoraneNoSuchCard" }\nctl.default { type hw card "SoraneNoSuchCard" }\n' > "$tmp/no-card.conf"
printf 'pcm.default { type null }\n' > "$tmp/null.conf"
if ! have SorLibLoadUstFileW SorLibConvertVoiceTrack SorLibStartCreatingFrqFile SorLibOpenWaveOut SorLibCloseWaveOut \
  SorLibWoPlay SorLibWoStop SorLibWoSeek SorLibWoGetStatus SorLibWoGetPosition SorLibGetProjectLength; then
  skip "play steps (libsorlib lacks $missing)"
else
  # No sound card: said before any analysis, no analysis file made.
  rm -f "$bank"/*.orv
  ALSA_CONFIG_PATH="$tmp/no-card.conf" run play "$tmp/demo.ust" --voice-root "$tmp/voice"
  if [ "$status" -eq 1 ] && grep -q 'cannot play on sound output 0 .*SORLIB_ERR_WAVEOUT_DEVICE' "$tmp/err" &&
    ! ls "$bank"/*.orv > /dev/null 2>&1; then
    pass
  else
    fail "play without a sound card: status $status"
  fi

  # The last two seconds of the demo song, to its end.
  ALSA_CONFIG_PATH="$tmp/null.conf" run play "$tmp/demo.ust" --voice-root "$tmp/voice" --from 9
  if [ "$status" -eq 0 ] && grep -qF "played $tmp/demo.ust to its end (0:11.0)" "$tmp/out" &&
    grep -q '^playing 0:09\.0 of 0:11\.0$' "$tmp/err" && [ -s "$bank/ka.wav.orv" ]; then
    pass
  else
    fail "play --from 9 on the discarding device: status $status, output '$(cat "$tmp/out")'"
  fi

  ALSA_CONFIG_PATH="$tmp/null.conf" run play "$tmp/demo.ust" --voice-root "$tmp/voice" --from 11.5
  if [ "$status" -eq 1 ] && grep -q 'past the end of .*0:11.0 long' "$tmp/err"; then
    pass
  else
    fail "play --from past the end: status $status"
  fi

  # Ctrl-C while playing a song of 2:39 (the last note held long): stops and closes.
  sed 's/^Length=1440\r$/Length=144000\r/' "$tmp/demo.ust" > "$tmp/long.ust"
  ALSA_CONFIG_PATH="$tmp/null.conf" "$sorane" play "$tmp/long.ust" --voice-root "$tmp/voice" > "$tmp/out" 2> "$tmp/err" &
  pid=$!
  for _ in $(seq 1000); do grep -q '^playing' "$tmp/err" && break; sleep 0.01; done
  sleep 0.2
  kill -INT "$pid"
  wait "$pid"
  status=$?
  if [ "$status" -eq 130 ] && grep -q 'interrupted at .* of 2:39.5; playback stopped' "$tmp/err" && [ ! -s "$tmp/out" ]; then
    pass
  else
    fail "Ctrl-C while playing: status $status"
  fi
fi

# --- timecode ---------------------------------------------------------------------
run timecode -o "$tmp/tc.wav" --length 2.5 --start 1000
if [ "$status" -ne 0 ]; then
  fail "timecode: status $status"
elif [ "$(soxi -r "$tmp/tc.wav")" != 44100 ] || [ "$(soxi -c "$tmp/tc.wav")" != 2 ] ||
  [ "$(soxi -b "$tmp/tc.wav")" != 16 ] || [ "$(soxi -s "$tmp/tc.wav")" != 110250 ]; then
  fail "timecode: not 2.5 s of 44100 Hz 16-bit stereo: $(soxi "$tmp/tc.wav" 2>&1)"
elif ls "$tmp"/*.part > /dev/null 2>&1; then
  fail "timecode: left a temporary file"
else
  pass
fi
# Whole code frames of ten samples: a length that ends inside one is rounded up.
run timecode -o "$tmp/tc.wav" --length 0.0001
if [ "$status" -eq 0 ] && [ "$(soxi -s "$tmp/tc.wav")" = 10 ]; then pass; else fail "timecode of 0.1 ms: status $status"; fi

# Refused: a clear message, status 2 for the command line and 1 for the file system,
# and neither the file nor a temporary one is left. Root may write where the permission
# bits say no, so for root the read-only folder is one of the kernel's.
if [ "$(id -u)" = 0 ]; then
  locked=/sys
else
  locked="$tmp/locked"
  mkdir -p "$locked" && chmod 555 "$locked"
fi
while IFS='|' read -r label expect_status expect args; do
  eval "set -- $args"
  rm -f "$tmp/tc.wav"
  run "$@"
  if [ "$status" -ne "$expect_status" ]; then
    fail "timecode, $label: status $status, expected $expect_status"
  elif ! grep -qF -- "$expect" "$tmp/err"; then
    fail "timecode, $label: no '$expect' in the message"
  elif [ -e "$tmp/tc.wav" ] || [ -e "$locked/tc.wav" ] || ls "$tmp"/*.part "$locked"/*.part > /dev/null 2>&1; then
    fail "timecode, $label: left a file behind"
  else
    pass
  fi
done << EOF
no -o|2|timecode needs -o OUT.wav|timecode --length 2
no length|2|timecode needs --length SECONDS|timecode -o "$tmp/tc.wav"
negative length|2|--length must be a number of seconds above 0, not '-1'|timecode -o "$tmp/tc.wav" --length -1
zero length|2|above 0, not '0'|timecode -o "$tmp/tc.wav" --length 0
length not a number|2|not 'inf'|timecode -o "$tmp/tc.wav" --length inf
longer than a WAV file holds|2|holds at most 24347 s|timecode -o "$tmp/tc.wav" --length 24348
past the last frame|2|at most 88190 frames|timecode -o "$tmp/tc.wav" --length 2 --start 2147395449
start not a frame|2|--start must be a frame number 0..2147483647, not '2147483648'|timecode -o "$tmp/tc.wav" --length 2 --start 2147483648
folder missing|1|the folder '$tmp/no/such' does not exist|timecode -o "$tmp/no/such/tc.wav" --length 2
folder is a file|1|'$tmp/demo.ust' is not a folder|timecode -o "$tmp/demo.ust/tc.wav" --length 2
read-only folder|1|cannot write '$locked/tc.wav'|timecode -o "$locked/tc.wav" --length 2
EOF
# Ctrl-C while a long code is written: neither the file nor the part written is left.
"$sorane" timecode -o "$tmp/tc.wav" --length 20000 > "$tmp/out" 2> "$tmp/err" &
pid=$!
for _ in $(seq 1000); do ls "$tmp"/*.part > /dev/null 2>&1 && break; sleep 0.01; done
kill -INT "$pid"
wait "$pid"
status=$?
if [ "$status" -eq 130 ] && grep -qF "interrupted; '$tmp/tc.wav' was not written" "$tmp/err" && [ ! -e "$tmp/tc.wav" ] &&
  ! ls "$tmp"/*.part > /dev/null 2>&1; then
  pass
else
  fail "Ctrl-C while writing a time code: status $status"
fi

# From that start, the longest code: whole code frames up to frame 2^31 - 1.
run timecode -o "$tmp/tc.wav" --length 1.9997 --start 2147395449
if [ "$status" -eq 0 ] && grep -q 'frames 2147395449 to 2147483638' "$tmp/out"; then pass; else fail "timecode up to the last frame: status $status"; fi

# --- help: on standard output, status 0; a command's own shows its options alone -----
while IFS='|' read -r args first has lacks; do
  eval "set -- $args"
  run "$@"
  if [ "$status" -eq 0 ] && [ "$(head -n 1 "$tmp/out" | cut -d' ' -f1-3)" = "$first" ] && grep -qF -- "$has" "$tmp/out" &&
    ! grep -qF -- "$lacks" "$tmp/out" && [ ! -s "$tmp/err" ]; then
    pass
  else
    fail "help ($args): status $status"
  fi
done << 'EOF'
help|usage: sorane render|sorane timecode -o|--breathiness
--help|usage: sorane render|sorane timecode -o|--breathiness
-h|usage: sorane render|sorane timecode -o|--breathiness
/?|usage: sorane render|sorane timecode -o|--breathiness
help render|usage: sorane render|--breathiness X       -1 .. +1|sorane timecode
render --help|usage: sorane render|sorane render song.ust -o song.wav|--device
plot -h|usage: sorane plot|--sung|--wav
help render|usage: sorane render|--classic|--device
help inspect|usage: sorane inspect|for a .ustx, show only its voice track N|--wav
help timecode|usage: sorane timecode|--start FRAME|--voice
EOF

# --- inspect: what each note sings, and what stays silent ---------------------------
run inspect "$tmp/demo.ust" --voice-root "$tmp/voice"
if [ "$status" -eq 0 ] && grep -qE '^ +3 .* そ +"そ" in so\.wav \(oto\.ini line 8\)$' "$tmp/out" &&
  ! grep -q 'no sample for' "$tmp/out"; then
  pass
else
  fail "inspect: note 3 does not show its sample and oto.ini line: $(sed -n 9p "$tmp/out")"
fi
cp -r "$bank" "$tmp/voice/thin"
grep -av '^ka\.wav\|^ra\.wav' "$bank/oto.ini" > "$tmp/voice/thin/oto.ini"
run inspect "$tmp/demo.ust" --voice "$tmp/voice/thin"
if [ "$status" -eq 0 ] && grep -qE "^no sample for 5 of 14 notes \(they stay silent\): #1 'か', #4 'ら', #9 'か', #10 'ら', #12 'ら'$" "$tmp/out"; then
  pass
else
  fail "inspect of a bank without か and ら: $(grep 'no sample' "$tmp/out")"
fi
# A line put at the top of oto.ini moves every alias one line down, and a sample that is
# gone is marked as missing.
cp -r "$bank" "$tmp/voice/moved"
{ printf '#a comment line\r\n'; cat "$bank/oto.ini"; } > "$tmp/voice/moved/oto.ini"
rm -f "$tmp/voice/moved/so.wav" "$tmp/voice/moved/so.wav.orv"
run inspect "$tmp/demo.ust" --voice "$tmp/voice/moved"
if [ "$status" -eq 0 ] && grep -qE '^ +3 .* そ +"そ" in so\.wav \(oto\.ini line 9\), sample missing$' "$tmp/out" &&
  grep -qE '^ +1 .* か +"か" in ka\.wav \(oto\.ini line 7\)$' "$tmp/out" &&
  grep -qF "the sample file is missing for 1 of 14 notes (they stay silent there): #3 'そ'" "$tmp/out"; then
  pass
else
  fail "inspect after a line put at the top of oto.ini: $(sed -n 7,9p "$tmp/out")"
fi
# A sample whose file name differs from its oto.ini line in letter case alone (a bank
# made on Windows) is sung, with one warning that names it, however many notes use it.
cp -r "$bank" "$tmp/voice/cased"
mv "$tmp/voice/cased/ka.wav" "$tmp/voice/cased/KA.wav"
rm -f "$tmp/voice/cased"/*.orv
run render "$tmp/demo.ust" --voice "$tmp/voice/cased" -o "$tmp/cased.wav"
if [ "$status" -eq 0 ] && [ "$(grep -c 'in other letter case' "$tmp/err")" -eq 1 ] &&
  grep -qF "voice bank '$tmp/voice/cased': oto.ini line 6 names the sample 'KA.wav' in other letter case" "$tmp/err" &&
  [ -s "$tmp/voice/cased/KA.wav.orv" ] && [ -s "$tmp/cased.wav" ]; then
  pass
else
  fail "render with a sample named in other letter case: status $status"
fi
# The missing bank: the folder looked for is named.
run render "$tmp/demo.ust" -o "$tmp/out.wav" --voice-root "$tmp/empty-root"
if [ "$status" -eq 1 ] && grep -qF "for the folder '$tmp/empty-root/sorane_demo'" "$tmp/err"; then
  pass
else
  fail "render with a missing bank does not name the folder it looked for"
fi

# --- .ustx of several voice tracks: each on a track of its own, within the four -------
python3 - "$tmp" << 'PY'
import sys
def ustx(tracks, lyrics):
    text = "name: t\nustx_version: 0.6\nresolution: 480\nbpm: 120\ntempos:\n- position: 0\n  bpm: 120\ntracks:\n"
    text += "- singer: sorane_demo\n  volume: 0\n  pan: 0\n" * tracks + "voice_parts:\n"
    for t in range(tracks):
        text += "- duration: 1920\n  track_no: %d\n  position: 0\n  notes:\n" % t
        for k, lyric in enumerate(lyrics[t % len(lyrics)]):
            text += "  - position: %d\n    duration: 480\n    tone: 60\n    lyric: %s\n" % (480 * k, lyric)
        text += "  curves: []\n"
    return text
open(sys.argv[1] + "/two.ustx", "w").write(ustx(2, [["あ", "か"], ["さ", "な", "の"]]))
open(sys.argv[1] + "/six.ustx", "w").write(ustx(6, [["あ"]]))
PY
run inspect "$tmp/two.ustx" --voice-root "$tmp/voice"
if [ "$status" -eq 0 ] && [ "$(lyrics "$tmp/out" | tr '\n' ' ')" = "あ か さ な の " ] &&
  [ "$(grep -c '^in file voice track [01] of its 2' "$tmp/out")" -eq 2 ] && grep -qE '^track +1$' "$tmp/out"; then
  pass
else
  fail "inspect of a .ustx of two voice tracks: status $status, lyrics $(lyrics "$tmp/out" | tr '\n' ' ')"
fi
run inspect "$tmp/two.ustx" --track 1 --voice-root "$tmp/voice"
if [ "$status" -eq 0 ] && [ "$(lyrics "$tmp/out" | tr '\n' ' ')" = "さ な の " ]; then pass; else fail "inspect --track 1 of a .ustx: status $status"; fi
run render "$tmp/six.ustx" --voice-root "$tmp/voice" -o "$tmp/six.wav"
if [ "$status" -eq 0 ] && [ "$(grep -c warning "$tmp/err")" -eq 1 ] &&
  grep -qF "'$tmp/six.ustx' has 6 voice tracks, and voice tracks 0..3 of the project take its first 4; its voice tracks 4..5 are left out" "$tmp/err" &&
  [ -s "$tmp/six.wav" ]; then
  pass
else
  fail "render of a .ustx of six voice tracks: status $status"
fi

# --- whole projects: bad track options refused by name, nothing written; a .ustx takes
# one voice track for each of its own ---------------------------------------------------
while IFS='|' read -r label expect args; do
  eval "set -- $args"
  rm -f "$tmp/out.wav"
  run "$@"
  if [ "$status" -eq 2 ] && grep -qF -- "$expect" "$tmp/err" && [ ! -e "$tmp/out.wav" ]; then pass; else fail "project ($label): status $status"; fi
done << EOF
track outside 0..3|--track must be 0, 1, 2 or 3, not '7'|render a.ust --track 7 -o "$tmp/out.wav"
two scores on one track|two scores on voice track 1|render --track 1 a.ust --track 1 b.ust -o "$tmp/out.wav"
a fifth score|would be the fifth|render a.ust b.ust c.ust d.ust e.ust -o "$tmp/out.wav"
a ninth WAV|('9.wav' would be the ninth)|render a.ust --wav 1.wav --wav 2.wav --wav 3.wav --wav 4.wav --wav 5.wav --wav 6.wav --wav 7.wav --wav 8.wav --wav 9.wav -o "$tmp/out.wav"
volume not a number|--volume must be a gain of 0 or more, not 'loud'|render a.ust --volume loud -o "$tmp/out.wav"
pan outside -1..1|--pan must be a balance from -1 to 1, not '1.5'|render a.ust --pan 1.5 -o "$tmp/out.wav"
offset in part frames|not '2.5f'|render a.ust --offset 2.5f -o "$tmp/out.wav"
gender not whole|--gender must be a whole number from -2000 to 2000, not '1.5'|render a.ust --gender 1.5 -o "$tmp/out.wav"
gender past its range|--gender must be a whole number from -2000 to 2000, not '1e4'|render a.ust --gender 1e4 -o "$tmp/out.wav"
UTAU's B50 as breathiness|--breathiness must be a number from -1 to 1, not '50'|render a.ust --breathiness 50 -o "$tmp/out.wav"
negative devoicing|--devoicing must be a number from 0 to 1, not '-1'|render a.ust --devoicing -1 -o "$tmp/out.wav"
morph of the second score|--morph must be a number from 0 to 1, not '1.01'|render a.ust b.ust --morph 1.01 -o "$tmp/out.wav"
number in hexadecimal|--growl must be a number from 0 to 1, not '0x1'|render a.ust --growl 0x1 -o "$tmp/out.wav"
prefix of 8 characters|--prefix takes at most 7 characters, not 'あいうえおかきく' (8)|render a.ust --prefix あいうえおかきく -o "$tmp/out.wav"
output of another format|-o '$tmp/out.mp3': render writes a WAV file, so its name must end in .wav|render a.ust -o "$tmp/out.mp3"
picture of another format|-o '$tmp/out.png': plot writes an SVG file, so its name must end in .svg|plot a.ust -o "$tmp/out.png"
WAV for analyse|'analyse' takes no --wav option|analyse a.ust --wav x.wav
no analysis workers|--jobs must be a whole number of samples analysed at once, 1..1024, not '0'|analyse a.ust --jobs 0
absurd analysis workers|--jobs must be a whole number of samples analysed at once, 1..1024, not '100000'|render a.ust --jobs 100000 -o "$tmp/out.wav"
more than four voice tracks|these scores need 5 voice tracks ('$tmp/two.ustx' 2, 'a.ust' 1, 'b.ust' 1, 'c.ust' 1)|render "$tmp/two.ustx" a.ust b.ust c.ust -o "$tmp/out.wav"
a .ustx past voice track 3|'$tmp/two.ustx' has 2 voice tracks: from --track 3 on they would need voice tracks up to 4|render a.ust --track 3 "$tmp/two.ustx" -o "$tmp/out.wav"
a .ustx on a taken track|two scores on voice track 1|render --track 1 a.ust --track 0 "$tmp/two.ustx" -o "$tmp/out.wav"
a voice track the .ustx lacks|--track 2 names no voice track of '$tmp/two.ustx', which has 2 (--track 0..1)|inspect "$tmp/two.ustx" --track 2
EOF

# --- plot: well-formed SVG whose pitch curve lies on the notes ------------------------
run plot "$tmp/demo.ust" --voice-root "$tmp/voice" -o "$tmp/demo.svg"
if [ "$status" -ne 0 ]; then
  fail "plot: status $status"
elif ! python3 - "$tmp/demo.svg" << 'PY'
import sys, xml.etree.ElementTree as ET
ns = {"s": "http://www.w3.org/2000/svg"}
root = ET.parse(sys.argv[1]).getroot()
notes = root.findall(".//s:rect[@class='note']", ns)
assert len(notes) == 14, len(notes)
pitch = root.find(".//s:path[@id='pitch']", ns)
left, per_second, top, high, semitone = map(float, pitch.get("data-scale").split())
points = []
for piece in pitch.get("d").replace("M", "L").split("L"):
    if piece.strip():
        x, y = map(float, piece.split())
        points.append((x, y))
# In the middle of every note the curve sings the note's key (within a semitone:
# vibrato and bends stay near it).
for rect in notes:
    key = int(rect.get("data-key"))
    mid = float(rect.get("x")) + float(rect.get("width")) / 2
    x, y = min(points, key=lambda p: abs(p[0] - mid))
    sung = high + 0.5 - (y - top) / semitone
    assert abs(sung - key) < 1.0, (key, sung)
assert any(t.text and t.text.startswith("bar ") for t in root.iter("{http://www.w3.org/2000/svg}text"))
PY
then
  fail "plot: the SVG is not well formed or its curve leaves the notes"
else
  pass
fi

# A .ustx of two voice tracks: the notes of both, each track's curve in its colour.
run plot "$tmp/two.ustx" --voice-root "$tmp/voice" -o "$tmp/two.svg"
if [ "$status" -eq 0 ] && python3 - "$tmp/two.svg" << 'PY'
import sys, xml.etree.ElementTree as ET
ns = {"s": "http://www.w3.org/2000/svg"}
root = ET.parse(sys.argv[1]).getroot()
fills = [r.get("fill") for r in root.findall(".//s:rect[@class='note']", ns)]
assert len(fills) == 5 and len(set(fills)) == 2 and fills.count(fills[0]) == 2, fills
curves = [root.find(".//s:path[@id='%s']" % i, ns) for i in ("pitch", "pitch-1")]
assert all(c is not None and c.get("d").strip() for c in curves) and curves[0].get("stroke") != curves[1].get("stroke")
assert len(root.findall(".//s:rect[@class='track-key']", ns)) == 2
PY
then
  pass
else
  fail "plot of a .ustx of two voice tracks: status $status"
fi

echo "cli test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
