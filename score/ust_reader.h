// Readers of UTAU project files: .ust in code page 932 or UTF-8, and .ustx.
#pragma once
#include <cstdint>

struct Score;

// The reader entry for every score file: paths ending in ".ustx" (any case) go to
// ReadUstxFile; files with a "Charset=UTF-8" line or a UTF-8 byte order mark, and files
// whose bytes are UTF-8 (sorane::LooksLikeUtf8), go to ReadUstFileWide; the rest is
// read as code page 932. CR LF reads as LF. Results:
// SORLIB_OK; SORLIB_ERR_UST_OPEN (the file cannot be opened or read; the Score is
// untouched); SORLIB_ERR_UST_FORMAT (no "[#SETTING]" or no "[#TRACKEND]" line; the
// notes committed so far stay); SORLIB_ERR_NO_MEMORY; SORLIB_ERR_INVALID_ARG for a
// null argument. The caller releases the Score first; a read sets noteCount to 0
// (freeing the pitch lists of notes it drops) and keeps voiceDir unless the file names
// one. Values longer than their fields are cut at a character boundary.
int32_t ReadUstFile(Score *score, const char16_t *path);
// The same for a UTF-8 file; a byte order mark is skipped.
int32_t ReadUstFileWide(Score *score, const char16_t *path);
// A .ustx project as OpenUtau writes it: its first voice track (ReadUstxTrack with 0).
int32_t ReadUstxFile(Score *score, const char16_t *path);

// How a .ustx track is mixed, as the file gives it.
struct UstxTrackMix {
  double volumeDb;  // 0 = unchanged
  double pan;       // -100 (left) .. 100 (right)
  bool mute;
};

// Voice track `voiceTrack` of a .ustx project (0 = the first): the tracks that hold a
// voice part, in the file's track order. The score gets the track's singer, every one
// of its voice parts in time order with their notes, pitch points, vibrato and curves,
// and the tempo map. Song time 0 is the start of the file's earliest voice part, on
// every track. SORLIB_OK for any file that can be read, even one without notes;
// SORLIB_ERR_USTX_PART_OVERLAP when two voice parts of the track overlap (no note is
// kept); SORLIB_ERR_INVALID_ARG for a track the file does not have; the other results
// as above. Sets the C library's LC_CTYPE to the user's locale. mix may be null.
int32_t ReadUstxTrack(Score *score, const char16_t *path, int32_t voiceTrack, UstxTrackMix *mix);

// The number of voice tracks of a .ustx project (0 for a file without voice parts).
// SORLIB_ERR_UST_OPEN, SORLIB_ERR_NO_MEMORY, SORLIB_ERR_INVALID_ARG as above.
int32_t CountUstxVoiceTracks(const char16_t *path, int32_t *count);
// The seven flag values of an 8-bit flags text such as "g-5B40": defaults g 0, t 0,
// B 50, W 0, S 0, M 0, R 0; a letter followed by 1 to 31 non-letters takes their
// integer value, clamped to its range. A null text gives the defaults.
void ParseNoteFlags(const char *text, int32_t *g, int32_t *t, int32_t *B, int32_t *W, int32_t *S, int32_t *M,
                    int32_t *R);
