#!/usr/bin/env bash
# Makes the demo voice bank: one short sample per kana, spoken by espeak-ng's Japanese
# voice, at 44,100 Hz mono 16-bit, with an oto.ini (code page 932, CR LF) whose timing
# values are measured from each sample's loudness envelope, and a character.txt.
#
#   bash demo/make_demo_bank.sh [OUTPUT_FOLDER]      (default: demo/voice/sorane_demo)
#
# The bank made by this script is committed, so rendering the demo never depends on
# the espeak-ng version installed; run it again only to change the bank.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/voice/sorane_demo}

for tool in espeak-ng sox iconv awk; do
  command -v "$tool" >/dev/null || { echo "make_demo_bank: '$tool' is not installed" >&2; exit 1; }
done

# file stem, kana, text to speak. A long-vowel mark gives each syllable a vowel long
# enough to be stretched; "ん" is spoken three times over, as one long nasal.
samples=(
  "a あ あー" "i い いー" "u う うー" "e え えー" "o お おー"
  "ka か かー" "sa さ さー" "so そ そー" "ta た たー" "to と とー"
  "na な なー" "no の のー" "ma ま まー" "ra ら らー" "n ん んんん"
)

# A female variant with raised pitch lands near C4 to G4, inside the range the
# analysis tracks, so the renderer moves each sample by a few semitones only.
speak() { espeak-ng -v ja+f3 -s 120 -p 70 -w "$2" "$1"; }

# Prints "onset vowel end" in ms: the first 10 ms window above 5 % of the peak RMS, the
# first above 40 % (where the vowel has taken over from the consonant), and the end of
# the last window above 5 %.
envelope() {
  sox "$1" -t dat - | awk '
    /^;/ { next }
    { i = int($1 * 100); s[i] += $2 * $2; n[i]++; if (i > m) m = i }
    END {
      peak = 0
      for (k = 0; k <= m; k++) { r[k] = n[k] ? sqrt(s[k] / n[k]) : 0; if (r[k] > peak) peak = r[k] }
      on = -1; v = -1; e = 0
      for (k = 0; k <= m; k++) {
        if (r[k] > 0.05 * peak) { if (on < 0) on = k; e = k }
        if (v < 0 && r[k] > 0.4 * peak) v = k
      }
      if (peak == 0) { print "0 0 0"; exit }
      printf "%d %d %d\n", on * 10, v * 10, (e + 1) * 10
    }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
rm -f "$out"/*.wav "$out"/*.orv "$out/oto.ini" "$out/character.txt"

oto="$tmp/oto.utf8"
: > "$oto"
for entry in "${samples[@]}"; do
  read -r stem kana text <<< "$entry"
  speak "$text" "$tmp/raw.wav"
  read -r on _ end <<< "$(envelope "$tmp/raw.wav")"
  [ "$end" -gt "$on" ] || { echo "make_demo_bank: espeak-ng gave silence for $kana" >&2; exit 1; }
  # Cut to the sound, 50 ms of silence before and after, peak at -3 dB, at most 0.95 s.
  sound=$(awk -v a="$on" -v b="$end" 'BEGIN { d = (b - a) / 1000; if (d > 0.85) d = 0.85; printf "%.3f", d }')
  sox -V1 -R -D "$tmp/raw.wav" -r 44100 -c 1 -b 16 "$out/$stem.wav" \
    trim "$(awk -v a="$on" 'BEGIN { printf "%.3f", a / 1000 }')" "$sound" \
    fade t 0.005 -0 0.02 gain -n -3 pad 0.05 0.05

  read -r on vowel end <<< "$(envelope "$out/$stem.wav")"
  offset=$(( on > 10 ? on - 10 : 0 ))
  pre=$(( vowel - offset )); [ "$pre" -ge 20 ] || pre=20
  consonant=$(( pre + 40 ))
  overlap=$(( pre / 3 )); [ "$overlap" -ge 5 ] || overlap=5; [ "$overlap" -le 40 ] || overlap=40
  # Negative cutoff: the usable length from the offset, ending before the fade-out.
  cutoff=$(( -(end - 30 - offset) ))
  printf '%s.wav=%s,%d,%d,%d,%d,%d\r\n' "$stem" "$kana" "$offset" "$consonant" "$cutoff" "$pre" "$overlap" >> "$oto"
done

iconv -f UTF-8 -t CP932 "$oto" > "$out/oto.ini"
printf 'name=sorane_demo\r\nauthor=Sorane (samples spoken by espeak-ng)\r\n' | iconv -f UTF-8 -t CP932 > "$out/character.txt"
echo "make_demo_bank: $(ls "$out"/*.wav | wc -l) samples in $out"
