#!/usr/bin/env bash
# Sorane in a real host: Ardour 7, headless, on its dummy audio backend. A session with
# the time code on stereo tracks and Sorane as their insert is exported, and the export
# is checked against `sorane render` of the same song (resampled to the session's rate).
#   ardour_test.sh SORANE BUNDLE SOURCE_DIR
# The session runs at SORANE_ARDOUR_RATE (48000 by default, the usual default of a DAW;
# 44100 and 96000 are the other rates worth a run); away from 44.1 kHz the code is
# converted to it as a host's import converts a file of another rate.
set -euo pipefail
sorane=$1
bundle=$2
source=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in ardour7-lua sox; do
  command -v "$tool" > /dev/null || { echo "ardour test: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done
# Debian's Python has no site packages to miss; a user's own may shadow it on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

rate=${SORANE_ARDOUR_RATE:-48000}
tmp=$(mktemp -d)
trap '[ -n "${SORANE_KEEP:-}" ] && echo "kept $tmp" >&2 || rm -rf "$tmp"' EXIT
fail() { echo "ardour test: $*" >&2; exit 1; }

# Everything Ardour and the plug-in keep of their own goes under a home of the test's.
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_CONFIG_HOME/ardour7/export" "$HOME/.vst3"
cat > "$XDG_CONFIG_HOME/ardour7/config" << 'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML
# 32-bit float without dither, so that the export compares with the 16-bit render.
cat > "$XDG_CONFIG_HOME/ardour7/export/sorane-test.format" << 'XML'
<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="Sorane test" id="5e0f1a2b-0c0d-4e5f-8a9b-0c1d2e3f4a5b" analyse="0">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="SR_Session"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence>
      <Start><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></Start>
      <End><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></End>
    </Silence>
  </Processing>
</ExportFormatSpecification>
XML
preset=6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0
cat > "$XDG_CONFIG_HOME/ardour7/export/sorane-test.preset" << XML
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="$preset" name="Sorane test">
  <ExportFormat id="5e0f1a2b-0c0d-4e5f-8a9b-0c1d2e3f4a5b"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="1"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="0"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
XML

# The plug-in, scanned once. Ardour ignores a scan that is not newer than the module, to
# the whole second, so the copy is dated a minute back.
cp -r "$bundle" "$HOME/.vst3/Sorane.vst3"
find "$HOME/.vst3/Sorane.vst3" -exec touch -d '-1 minute' {} +
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -q "$HOME/.vst3/Sorane.vst3" ||
  fail "Ardour's scanner refused the bundle"

# The demo song, its render by the command, and 12 s of time code from frame 0, at the
# session's rate as a quality converter makes it.
cp -r "$source/demo/voice" "$tmp/voice"
cp "$source/demo/song/demo.ust" "$tmp/demo.ust"
# At half level: the song reaches full scale in places, where a 16-bit file would clip
# what the host's float export keeps (check_export.py halves the export to match).
"$sorane" render "$tmp/demo.ust" --voice-root "$tmp/voice" --volume 0.5 -o "$tmp/reference.wav" > /dev/null 2>&1 ||
  fail "sorane render of the demo song failed"
frames=$((12 * rate))
"$sorane" timecode -o "$tmp/code44.wav" --length 12 > /dev/null || fail "sorane timecode failed"
if [ "$rate" = 44100 ]; then cp "$tmp/code44.wav" "$tmp/code.wav"; else sox "$tmp/code44.wav" "$tmp/code.wav" rate -v "$rate"; fi

# Channel 1 sings the demo song; channel 2 has no score. Channel 8 sings too, so that a
# channel parameter read one-based or as a fraction shows up as singing where beeps belong.
settings="$XDG_CONFIG_HOME/mizutone/Sorane"
mkdir -p "$settings"
# Plain UTF-8 without a byte order mark, as any editor saves it.
printf 'VoiceRoot=%s\nUstPath1=%s\nUstPath8=%s\n' "$tmp/voice" "$tmp/demo.ust" "$tmp/demo.ust" > "$settings/SoraneEx.ini"

export SORANE_SESSION_DIR="$tmp/session" SORANE_SESSION_NAME=session SORANE_RATE=$rate
# "follow" has no time code at all: it sings from the host's transport position. "late"
# has its code from 0.5 s on; "canon1" and "canon2" sing one channel 2 s apart.
export SORANE_TRACKS="faded:1,plain:1,unscored:2,follow:1:follow,late:1,canon1:1,canon2:1"
ardour7-lua "$here/make_session.lua" > "$tmp/make.log" 2>&1 || { cat "$tmp/make.log" >&2; fail "cannot make the session"; }
audio="$SORANE_SESSION_DIR/interchange/$SORANE_SESSION_NAME/audiofiles"
sox "$tmp/code.wav" "$audio/code-L.wav" remix 1
sox "$tmp/code.wav" "$audio/code-R.wav" remix 2
# "faded" keeps the region fades every import gets; "plain" has them turned off.
"$python" "$here/session_regions.py" "$SORANE_SESSION_DIR/$SORANE_SESSION_NAME.ardour" "$frames" code-L.wav code-R.wav \
  faded plain:nofade unscored late:nofade:at=$((rate / 2)) canon1:nofade canon2:nofade:at=$((2 * rate)) ||
  fail "cannot write the regions into the session"

# The log is UTF-8 on Linux (the zero bytes taken out would also read a UTF-16 one).
log="$settings/Log.txt"
# Ready once the log says so: channel 1 loaded, and for two instances on it their two
# streams.
ready() { printf '%s' "for i in \$(seq 300); do tr -d '\\000' < '$log' 2>/dev/null | grep -q '$1' && exit 0; sleep 0.1; done; exit 1"; }
export SORANE_FRAMES=$((14 * rate)) SORANE_PRESET=$preset SORANE_EXPORT_DIR="$tmp/export"
# Ardour 7.3's Lua tool crashes now and then at its heap, in export and at shutdown, also
# with no plug-in in the session, and once in a while it hangs: an export counts when it
# said it finished, and a crash or a hang (no end within five minutes) before that is
# tried again, up to three times.
for track in faded plain unscored follow late canon1+canon2; do
  name=${track%%+*}
  for attempt in 1 2 3; do
    status=0
    wait_for='Load ust Success. Ch = 1\.'
    [ "$track" != "$name" ] && wait_for='(2 in all)'
    SORANE_WAIT_READY=$(ready "$wait_for") SORANE_EXPORT=$track timeout --kill-after=20 300 ardour7-lua "$here/export.lua" > "$tmp/export-$name.log" 2>&1 ||
      status=$?
    grep -q "^exported $name$" "$tmp/export-$name.log" && break
    why="stopped"
    [ "$status" = 124 ] || [ "$status" = 137 ] && why="hung"
    echo "ardour test: Ardour $why before the export of $track ended (attempt $attempt):" \
      "$(grep -v call-slot "$tmp/export-$name.log" | tail -n 1)" >&2
    rm -rf "$tmp/export/$name"
  done
  grep -q "^exported $name$" "$tmp/export-$name.log" ||
    { cat "$tmp/export-$name.log" >&2; fail "the export of $track failed"; }
done
exported() { find "$tmp/export/$1" -name '*.wav' | head -n 1; }

check() { "$python" "$here/check_export.py" "$@"; }
if [ "$rate" = 44100 ]; then
  check match "$(exported plain)" "$tmp/reference.wav" || fail "the plain track does not sing the song"
  check match "$(exported faded)" "$tmp/reference.wav" --first-block-free "$tmp/code.wav" ||
    fail "the faded-in track does not sing the song"
  check match "$(exported follow)" "$tmp/reference.wav" ||
    fail "the track without time code does not sing the song in place from the host's transport"
else
  check resampled "$(exported plain)" "$tmp/reference.wav" --code "$tmp/code.wav" ||
    fail "the plain track does not sing the song at $rate Hz"
  check resampled "$(exported faded)" "$tmp/reference.wav" --code "$tmp/code.wav" ||
    fail "the faded-in track does not sing the song at $rate Hz"
  check resampled "$(exported follow)" "$tmp/reference.wav" ||
    fail "the track without time code does not sing the song in place from the host's transport at $rate Hz"
fi
check resampled "$(exported late)" "$tmp/reference.wav" --at 0.5 --code "$tmp/code.wav" ||
  fail "the code region at 0.5 s does not sing the song from there"
check resampled "$(exported canon1)" "$tmp/reference.wav" --at 0 --at 2 ||
  fail "two instances 2 s apart on one channel do not each sing the song"
check beeps "$(exported unscored)" 2 --code "$tmp/code.wav" || fail "the channel without a score does not beep twice a second"
text=$(tr -d '\000' < "$log")
grep -q 'Load ust Success. Ch = 1\.' <<< "$text" || fail "the log does not say channel 1 loaded: $text"
grep -q 'No score is named for Ch = 2' <<< "$text" || fail "the log does not say channel 2 has no score: $text"
echo "ardour test: 1 passed, 0 failed"
