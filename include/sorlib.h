/*
** Sorane: singing-voice synthesis for UTAU material.
**
** This is the one public interface of the engine. A host creates a project of four
** voice tracks and eight accompaniment tracks, loads scores and voice banks into it,
** converts the voice tracks into control tracks, prepares the analysis files of the
** voice banks, and renders the project into its own buffer, plays it on the sound
** device, or writes it into a WAV file.
**
** Conventions:
**  - Every function returns an int32_t result code (SORLIB_OK or one of the
**    SORLIB_ERR_* values below) unless its description says it returns a value.
**  - Texts are UTF-16 (SorLibChar) in the "W" functions. Each "W" function that takes
**    or returns text has an "A" twin for 8-bit strings in the user's locale: it sets
**    LC_CTYPE to the user's default locale (a process-wide change), converts its input
**    to UTF-16 cut to 259 units, and otherwise behaves as the "W" form. Capacities of
**    8-bit buffers are in bytes, of UTF-16 buffers in units.
**  - Handles are addresses inside the library's memory; a caller never frees them.
**  - Audio is 44,100 Hz stereo, positions are in sample frames unless a unit says
**    otherwise, and samples are doubles with full scale +-1.0 (never clipped).
**  - A project has no lock: do not load, set voices, convert or delete while an
**    analysis run, playback or an export uses it. Deleting a project ends its
**    playback and stops and waits for its analysis run.
**
** Compiles as C (C11, with <uchar.h>) and as C++.
*/
#ifndef SORLIB_H
#define SORLIB_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t SorLibChar; /* UTF-16 code unit */
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
typedef char16_t SorLibChar; /* UTF-16 code unit */
#endif

#if defined(_WIN32)
#if defined(SORLIB_BUILDING)
/* sorlib.dll takes its exports from a list made of these declarations; a mark here
   would also export them from every module the engine is linked into. */
#define SORLIB_API
#else
#define SORLIB_API __declspec(dllimport)
#endif
#else
#define SORLIB_API __attribute__((visibility("default")))
#endif

/* The interface version this header describes: SorLibGetVersion() returns the same in
   a library built from it. */
#define SORLIB_VERSION 3

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------
** Handles
*/
/* The tags carry the library's prefix, so that a host's own struct of the same plain
   name is never taken for one of these. */
typedef struct SorLibProjectRec *SorLibProject;       /* project handle */
typedef struct SorLibVoiceTrackRec *SorLibVoiceTrack; /* voice-track handle */
typedef struct SorLibVoiceRec *SorLibVoice;           /* voice handle */
typedef struct SorLibRenderStreamRec *SorLibRenderStream; /* render-stream handle (the project's own addition) */

/* ---------------------------------------------------------------------------------
** Result codes. The values are fixed; no other codes occur.
*/
#define SORLIB_OK 0                          /* success */
#define SORLIB_ERR_INVALID_ARG 16            /* a required handle or pointer is null, an index is out of
                                                range, or a parameter index or unit is not a defined one */
#define SORLIB_ERR_NO_MEMORY 17              /* an allocation failed */
#define SORLIB_ERR_WAVEOUT_OPEN 18           /* playback is already open */
#define SORLIB_ERR_WAVEOUT_CLOSED 19         /* playback is not open */
#define SORLIB_ERR_PROJECT_IN_USE 20         /* added: render streams read the project, so it is neither changed
                                                nor deleted until the last is deleted; or a stream was asked for
                                                while the project's analysis run is still going */
#define SORLIB_ERR_PATH_NOT_FOUND 32         /* the voice folder that a score names does not exist */
#define SORLIB_ERR_OTO_OPEN 33               /* an oto.ini of the voice bank cannot be opened */
#define SORLIB_ERR_PREFIX_MAP_OPEN 34        /* a prefix.map of the voice bank cannot be opened */
#define SORLIB_ERR_EXPORT_CREATE 35          /* the export file cannot be created */
#define SORLIB_ERR_WAVE_OPEN 36              /* a WAV file cannot be opened, or holds no samples */
#define SORLIB_ERR_UST_OPEN 37               /* the score file cannot be opened */
#define SORLIB_ERR_ANALYSIS_CREATE 38        /* an analysis file cannot be created; a run that could not make every needed file */
#define SORLIB_ERR_ANALYSIS_OPEN 39          /* an analysis file cannot be opened */
#define SORLIB_ERR_VOICE_IN_PROGRAM_FILES 40 /* the voice folder lies inside a Program Files folder */
#define SORLIB_ERR_CHARACTER_OPEN 41         /* a character.yaml of the voice bank cannot be opened */
#define SORLIB_ERR_PATH_REFUSED 42           /* Windows: the path names no file of its own (a data stream
                                                "name:stream", a device such as NUL or CON, a \\?\ form)
                                                or is too long (with the current folder, and the temporary
                                                name written beside it, at most 259 characters) */
#define SORLIB_ERR_SAMPLE_OUTSIDE_BANK 43    /* added: an oto.ini line names a sample outside its bank's folder
                                                (an absolute name, "..", or a symbolic link leading out); it is
                                                neither read nor analysed, and nothing is written beside it */
#define SORLIB_ERR_EXPORT_WRITE 48           /* writing the export file failed; nothing is left behind */
#define SORLIB_ERR_ANALYSIS_WRITE 49         /* writing an analysis file came short */
#define SORLIB_ERR_EXPORT_IS_INPUT 50        /* the export file is one the project reads: a score, an accompaniment,
                                                or a file of a voice bank (the project's own addition) */
#define SORLIB_ERR_EXPORT_TOO_LONG 51        /* the project is longer than one WAV file holds (the project's own
                                                addition) */
#define SORLIB_ERR_WAVE_FORMAT 64            /* a WAV file is not RIFF/WAVE or its format is not supported */
#define SORLIB_ERR_ANALYSIS_FORMAT 65        /* an analysis file is damaged, of another version or coding, or not made
                                                from the bytes its sample holds now */
#define SORLIB_ERR_UST_FORMAT 66             /* the score lacks its "[#SETTING]" or "[#TRACKEND]" line */
#define SORLIB_ERR_OTO_UTF8 67               /* an oto.ini announces "#Charset:UTF8" */
#define SORLIB_ERR_USTX_PART_OVERLAP 68      /* two voice parts of one .ustx track overlap in time */
#define SORLIB_ERR_SUBBANK_LIMIT 80          /* a voice bank needs more than 16 prefix-map tables */
#define SORLIB_ERR_WAVEOUT_DEVICE 96         /* the wave-out device cannot be opened or prepared */

/* ---------------------------------------------------------------------------------
** System reasons (the project's own addition). A result code says what failed; when a
** file could not be opened, created, listed or written, the system's reason says why:
** SorLibGetSystemReason, right after the call, as errno is read.
*/
#define SORLIB_REASON_NONE 0          /* the system refused nothing: the failure is the file's own */
#define SORLIB_REASON_NOT_FOUND 1     /* the file, or a folder on its path, does not exist */
#define SORLIB_REASON_ACCESS_DENIED 2 /* refused by its permissions or a read-only disk; on Windows also a file
                                         another program holds open without sharing it */
#define SORLIB_REASON_IS_FOLDER 3     /* a folder stands where a file is wanted */
#define SORLIB_REASON_NO_SPACE 4      /* the disk, or the user's quota on it, is full */
#define SORLIB_REASON_OTHER 5         /* another reason: the system's own number tells it */

/* ---------------------------------------------------------------------------------
** Index constants
*/
/* Units of lengths and positions. */
#define SORLIB_UNIT_SAMPLES 0 /* sample frames at 44,100 Hz */
#define SORLIB_UNIT_MS 1      /* milliseconds */

/* Track parameters, the same for voice and audio tracks. */
#define SORLIB_TRACKPRM_VOLUME 0 /* linear gain, a double */
#define SORLIB_TRACKPRM_PAN 1    /* balance -1 (left) .. +1 (right); clamped when mixed */
#define SORLIB_TRACKPRM_MUTE 2   /* non-zero mutes; stored truncated to an integer */
#define SORLIB_TRACKPRM_SOLO 3   /* non-zero solos; stored truncated to an integer */
#define SORLIB_TRACKPRM_OFFSET 4 /* project frame of the track's time 0; truncated */

/* Control parameters: fields of one 5 ms frame of a voice track's control track. The
   ranges are those a score's note flags give (UTAU's g, B, R, W and S);
   SorLibSetControlPrm clamps to them (the project's own rule), and a NaN sets 0. */
#define SORLIB_CTRLPRM_PITCH 0       /* absolute pitch in cents (6900 = 440 Hz), integer */
#define SORLIB_CTRLPRM_GENDER 2      /* formant shift in cents, integer, -2000..+2000: -1200 halves every
                                        formant frequency (flag g times -20) */
#define SORLIB_CTRLPRM_GAIN 3        /* amplitude factor */
#define SORLIB_CTRLPRM_BREATHINESS 4 /* -1..+1, 0 neutral: the aperiodic power times 10^value ((flag B - 50) / 50) */
#define SORLIB_CTRLPRM_MORPH 5       /* 0..1: weight of voice slot 1 in the blend of the two slots */
#define SORLIB_CTRLPRM_GROWL 6       /* 0..1: the chance that a frame's pitch drops by a random amount */
#define SORLIB_CTRLPRM_DEVOICING 7   /* 0..1: the periodic power times 10^(-3 value); 1 leaves only breath */
#define SORLIB_CTRL_GENDER_MIN (-2000)
#define SORLIB_CTRL_GENDER_MAX 2000
#define SORLIB_CTRL_BREATHINESS_MIN (-1.0)
#define SORLIB_CTRL_BREATHINESS_MAX 1.0
#define SORLIB_CTRL_AMOUNT_MIN 0.0 /* morph, growl and devoicing */
#define SORLIB_CTRL_AMOUNT_MAX 1.0

/* Alias affixes of a voice track (at most 7 units each). */
#define SORLIB_AFFIX_PREFIX0 0 /* prefix of voice slot 0 */
#define SORLIB_AFFIX_SUFFIX0 1 /* suffix of voice slot 0 */
#define SORLIB_AFFIX_PREFIX1 2 /* prefix of voice slot 1 */
#define SORLIB_AFFIX_SUFFIX1 3 /* suffix of voice slot 1 */

/* Playback status. */
#define SORLIB_WO_STOPPED 0
#define SORLIB_WO_PLAYING 1

/* ---------------------------------------------------------------------------------
** Project and handles
*/

/* Returns the interface version, 3 (SORLIB_VERSION). */
SORLIB_API int32_t SorLibGetVersion(void);

/* The project's own addition: a short English text that says what result code `code`
   means, phrased to follow a colon ("the score file cannot be opened"); a text that
   says so for a value that is no result code. The text is static: never freed,
   never changed. */
SORLIB_API const char *SorLibGetResultText(int32_t code);
/* The project's own addition: the system's reason (SORLIB_REASON_*) for the failure
   that the last call of this thread returned, when that call returned UST_OPEN,
   OTO_OPEN, PREFIX_MAP_OPEN, CHARACTER_OPEN, WAVE_OPEN (also from
   SorLibGetFrqFileResult, which asks the system again), EXPORT_CREATE or EXPORT_WRITE;
   REASON_NONE when the system refused nothing (a file that opened but could not be
   read through). After any other result the value is not defined. Stores the system's
   own number (errno; GetLastError's value on Windows) into *systemCode unless it is
   null, 0 with REASON_NONE. Per thread, like errno: a call on another thread changes
   nothing here. */
SORLIB_API int32_t SorLibGetSystemReason(int32_t *systemCode);
/* A short English text for a SORLIB_REASON_* value, phrased to stand in brackets after
   a result code's text ("permission denied"); static, as SorLibGetResultText's. */
SORLIB_API const char *SorLibGetSystemReasonText(int32_t reason);

/* Creates an empty project into *project. INVALID_ARG for a null out-pointer;
   NO_MEMORY when the project cannot be allocated (*project is then null). */
SORLIB_API int32_t SorLibCreateProject(SorLibProject *project);

/* Stops playback and releases the project and everything it holds. A running
   analysis is stopped and waited for first. INVALID_ARG for a null handle. */
SORLIB_API int32_t SorLibDeleteProject(SorLibProject project);

/* Stores the handle of voice track 0..3 into *out; valid until the project is
   deleted. INVALID_ARG for a null project or out-pointer, or another index. */
SORLIB_API int32_t SorLibGetVoiceTrackHandle(SorLibProject project, int32_t track, SorLibVoiceTrack *out);

/* Stores the voice bank of slot 0..1 of voice track 0..3 into *out (null when the
   slot is empty). INVALID_ARG for a null project or out-pointer, or another index. */
SORLIB_API int32_t SorLibGetVoiceHandle(SorLibProject project, int32_t track, int32_t slot, SorLibVoice *out);

/* ---------------------------------------------------------------------------------
** Rendering
*/

/* Renders project frames start .. start+count-1 into out as 2*count interleaved
   left/right doubles. INVALID_ARG for a null project or buffer or a negative count;
   count 0 writes nothing.

   Real-time use (a plug-in's audio thread): after the tracks are converted
   (SorLibConvertVoiceTrack) and their analysis has finished (SorLibWaitCreatingFrqFile,
   or the progress function reporting the run done), the first call on the project
   reads every analysis file that any note of any voice track uses, in both voice slots,
   muted and soloed-out tracks included, and makes every working buffer. A call with
   count 0 does just that, so a host can make the project ready on another thread.
   Every later call allocates nothing, opens no file and takes no lock, whatever the
   start and count (seeks, block sizes, mute and solo changes), until one of these
   makes the next call read again: SorLibConvertVoiceTrack, SorLibLoadUstFileW/A,
   SorLibUnloadUstFile, SorLibSetVoiceW/A, or the end of an analysis run started after
   that first call. The renders of different projects share nothing and may run on
   different threads at the same time; one project must not be rendered by two threads
   at once, nor changed while it renders (several renders of one project at once are
   render streams, below). Accompaniment tracks (SorLibLoadWaveFileW)
   read their file as they play and are not covered by this. A note whose analysis file
   was missing or unreadable at that first call stays silent until one of the calls
   above. */
SORLIB_API int32_t SorLibSynthesize(SorLibProject project, int32_t start, int32_t count, double *out);

/* Seeks. A call of SorLibSynthesize that does not start where the last one ended gives
   the samples a render of the whole project gives from that frame on (within 1 LSB at
   16 bits; the same bits on one build): each voice track's stream starts afresh after
   every rest long enough to have emptied it (about 85 ms of silence, where no note
   sounds or the gain is 0), and a call elsewhere starts it at the last such rest before
   its first frame and runs it forward, discarding, to that frame. A start inside a rest
   or past the song's end costs nothing. The frames run before the start are bounded by
   the project's seek pre-roll (10 s at creation, SorLibSetSeekPreRoll): when no rest
   lies that close, the stream starts at the start itself, its samples differ from the
   whole render's (another pulse phase and noise: the same sound) until the next rest,
   and from there they are the same again.

   A real-time host (whose audio thread must not run seconds of synthesis in one block)
   either sets a pre-roll it can afford in a block, or asks SorLibGetSeekPreRoll what a
   seek would cost and has SorLibPrepareSeek done on another thread, on a project that
   no other thread renders at the time; the next SorLibSynthesize at that position then
   continues at once. */

/* SorLibSynthesize for an audio thread: at most workFrames frames of pre-roll in this
   call, summed over the voice tracks. A voice track that a seek has not brought to its
   position within that is silent in this call, and the calls that follow (the next
   blocks, at any positions after the last) go on bringing it there: a few blocks after
   a jump, the voice sings the whole render's samples, and no call spends more than
   workFrames frames of synthesis on catching up. A start in a rest costs nothing; one
   with no rest within the seek pre-roll bound starts at once, as SorLibSynthesize does.
   *ready (when not null) is 1 when every heard voice track sang in the whole call, 0
   when one was still catching up. INVALID_ARG as SorLibSynthesize, and for negative
   workFrames. */
SORLIB_API int32_t SorLibSynthesizeWithin(SorLibProject project, int32_t start, int32_t count, double *out,
                                          int32_t workFrames, int32_t *ready);

/* The bound on the frames of each voice track's stream that a SorLibSynthesize call
   elsewhere runs before its start; 0 starts every seek at once. INVALID_ARG for a
   null project or negative frames. */
SORLIB_API int32_t SorLibSetSeekPreRoll(SorLibProject project, int32_t frames);

/* Stores in *frames how many frames before `position` a seek there runs, for the voice
   track that needs most (the tracks SorLibSynthesize would render: audible, with notes
   and a voice), or -1 when some track would need more than maxPreRoll frames to give the
   whole render's samples. Reads nothing and renders nothing. INVALID_ARG for a null
   project or pointer or a negative maxPreRoll. */
SORLIB_API int32_t SorLibGetSeekPreRoll(SorLibProject project, int32_t position, int32_t maxPreRoll,
                                        int32_t *frames);

/* Puts every audible voice track's stream at project frame `position` now, running at
   most maxPreRoll frames before it (as SorLibSynthesize would under that bound), so
   that SorLibSynthesize(project, position, ...) next continues without a pre-roll.
   The same real-time rules as SorLibSynthesize: the first call after a load or a
   conversion reads the analysis files. INVALID_ARG for a null project or a negative
   maxPreRoll. */
SORLIB_API int32_t SorLibPrepareSeek(SorLibProject project, int32_t position, int32_t maxPreRoll);

/* Stores the project's length (the latest end of any track; a voice track ends one
   beat after its last note) in the given unit. INVALID_ARG for a null pointer or
   another unit (*length is then not written). */
SORLIB_API int32_t SorLibGetProjectLength(SorLibProject project, int32_t unit, uint32_t *length);

/* ---------------------------------------------------------------------------------
** Render streams (the project's own addition): renders of one project at positions of
** their own, for a host that plays one song from several places at once (plug-in
** instances on one score). The project is made ready once and then only read; each
** stream holds what a render position needs (a synthesizer per voice track that is
** heard and has notes and a voice, a block's buffer, its own reader of each
** accompaniment), so its memory is that and no more.
**
** A stream gives, call for call, the very doubles that SorLibSynthesize and
** SorLibSynthesizeWithin give on the project for the same sequence of calls: the same
** seeks, the same seek pre-roll (the project's at the stream's creation, then
** SorLibSetStreamSeekPreRoll), the same volume, balance, mute and solo. Streams of one
** project may render on different threads at the same time, and while the project
** itself renders, exports or plays on another: none writes anything another reads.
** The same real-time rules as SorLibSynthesize hold from the first call on: a stream
** allocates nothing, opens no file and takes no lock as it renders (accompaniment
** tracks aside, which read their file as they play).
**
** While a project has streams it is read only: SorLibLoadUstFileW/A,
** SorLibLoadUstxTrackW/A, SorLibUnloadUstFile, SorLibSetVoiceW/A,
** SorLibConvertVoiceTrack, _SorLibConvertVoiceTrack, SorLibSetControlPrm,
** SorLibSetVoiceTrackPrm, SorLibSetAudioTrackPrm, SorLibLoadWaveFileW/A,
** SorLibUnloadWaveFile, SorLibStartCreatingFrqFile and SorLibDeleteProject change
** nothing and return PROJECT_IN_USE. Create and delete a project's streams on the
** thread that changes the project (or with the same care: the project has no lock).
*/

/* Creates a render stream of the project into *stream. The first stream of a project
   makes it ready as SorLibSynthesize's first call does (it reads the analysis files of
   every note, so the tracks should be converted and analysed first); later ones only
   read it, and may be made while other streams render. INVALID_ARG for a null project
   or out-pointer; PROJECT_IN_USE while the project's analysis run is still going;
   NO_MEMORY; an accompaniment's WAVE_OPEN or WAVE_FORMAT when its file cannot be read
   again. *stream is null on failure. */
SORLIB_API int32_t SorLibCreateRenderStream(SorLibProject project, SorLibRenderStream *stream);

/* Releases the stream; once a project's last stream is deleted, the project can be
   changed and deleted again. INVALID_ARG for a null handle. */
SORLIB_API int32_t SorLibDeleteRenderStream(SorLibRenderStream stream);

/* SorLibSynthesize for the stream: its frames start .. start+count-1 into out as
   2*count interleaved doubles, continuing the stream where its last call ended or
   seeking as SorLibSynthesize does. INVALID_ARG for a null stream or buffer or a
   negative count. */
SORLIB_API int32_t SorLibStreamSynthesize(SorLibRenderStream stream, int32_t start, int32_t count, double *out);

/* SorLibSynthesizeWithin for the stream: at most workFrames frames of pre-roll in this
   call, *ready (when not null) 1 when every heard voice track sang in the whole call.
   INVALID_ARG as SorLibStreamSynthesize, and for negative workFrames. */
SORLIB_API int32_t SorLibStreamSynthesizeWithin(SorLibRenderStream stream, int32_t start, int32_t count,
                                                double *out, int32_t workFrames, int32_t *ready);

/* SorLibSetSeekPreRoll for the stream alone. INVALID_ARG for a null stream or negative
   frames. */
SORLIB_API int32_t SorLibSetStreamSeekPreRoll(SorLibRenderStream stream, int32_t frames);

/* SorLibGetSeekPreRoll and SorLibPrepareSeek for the stream: what a seek of this stream
   would run before `position`, and that seek done now (on any thread, while no other
   thread renders this stream; other streams of the project may render meanwhile).
   INVALID_ARG for a null stream or pointer or a negative maxPreRoll. */
SORLIB_API int32_t SorLibGetStreamSeekPreRoll(SorLibRenderStream stream, int32_t position, int32_t maxPreRoll,
                                              int32_t *frames);
SORLIB_API int32_t SorLibPrepareStreamSeek(SorLibRenderStream stream, int32_t position, int32_t maxPreRoll);

/* ---------------------------------------------------------------------------------
** Project and track parameters (SORLIB_TRACKPRM_*). INVALID_ARG for a null handle
** or out-pointer, a track outside 0..3 (voice) or 0..7 (audio), or another index.
*/
SORLIB_API int32_t SorLibSetProjectPrm(SorLibProject project, int32_t index, double value);
SORLIB_API int32_t SorLibGetProjectPrm(SorLibProject project, int32_t index, double *value);
SORLIB_API int32_t SorLibSetVoiceTrackPrm(SorLibProject project, int32_t track, int32_t index, double value);
SORLIB_API int32_t SorLibGetVoiceTrackPrm(SorLibProject project, int32_t track, int32_t index, double *value);
SORLIB_API int32_t SorLibSetAudioTrackPrm(SorLibProject project, int32_t track, int32_t index, double value);
SORLIB_API int32_t SorLibGetAudioTrackPrm(SorLibProject project, int32_t track, int32_t index, double *value);

/* ---------------------------------------------------------------------------------
** Control track and affixes. These always return SORLIB_OK: an out-of-range frame or
** index changes nothing (setters) or gives 0.0 / writes nothing (getters).
*/

/* Sets or reads field `index` (SORLIB_CTRLPRM_*) of control frame `frame` (5 ms each)
   of the track; gender, breathiness, morph, growl and devoicing are clamped to their
   ranges above. The next conversion of the track replaces the control track. */
SORLIB_API int32_t SorLibSetControlPrm(SorLibVoiceTrack track, int32_t frame, int32_t index, double value);
SORLIB_API int32_t SorLibGetControlPrm(SorLibVoiceTrack track, int32_t frame, int32_t index, double *value);

/* Sets or reads the alias affix `index` (SORLIB_AFFIX_*); a text longer than 7 units
   is cut. Takes effect at the next conversion of the track. */
SORLIB_API int32_t SorLibSetMorphingPrefixW(SorLibVoiceTrack track, int32_t index, const SorLibChar *text);
SORLIB_API int32_t SorLibSetMorphingPrefixA(SorLibVoiceTrack track, int32_t index, const char *text);
SORLIB_API int32_t SorLibGetMorphingPrefixW(SorLibVoiceTrack track, int32_t index, SorLibChar *out, int32_t capacity);
SORLIB_API int32_t SorLibGetMorphingPrefixA(SorLibVoiceTrack track, int32_t index, char *out, int32_t capacity);

/* ---------------------------------------------------------------------------------
** Scores and note queries
*/

/* Loads a .ust or .ustx score file into voice track 0..3 and loads the voice bank it
   names into voice slot 0. A .ust is read as UTF-8 when it has a "Charset=UTF-8" line
   or a byte order mark, or when its bytes are UTF-8 throughout (as for an oto.ini);
   otherwise as code page 932. voiceRoot is the folder of the UTAU voice banks; empty to
   find it through the UTAU installation. Results: INVALID_ARG; UST_OPEN (the file
   cannot be opened); UST_FORMAT (no "[#SETTING]" or "[#TRACKEND]" line; the notes
   read stay loaded); PATH_NOT_FOUND (the voice folder does not exist; the notes stay
   loaded); VOICE_IN_PROGRAM_FILES; USTX_PART_OVERLAP (below); and the voice bank
   results of SorLibSetVoiceW. */
SORLIB_API int32_t SorLibLoadUstFileW(SorLibProject project, int32_t track, const SorLibChar *path, const SorLibChar *voiceRoot);
SORLIB_API int32_t SorLibLoadUstFileA(SorLibProject project, int32_t track, const char *path, const char *voiceRoot);

/* A .ustx project may hold several voice tracks (the tracks with at least one voice
   part, in the file's track order). SorLibLoadUstFileW loads the first of them;
   SorLibLoadUstxTrackW loads voice track `ustxTrack` (0 = the first) of the file into
   voice track 0..3 of the project, as SorLibLoadUstFileW does, and sets the project
   track's volume, pan and mute from the file's track (its volume in dB, its pan from
   -100 to 100). Every voice part of the track is read, in time order; time 0 is the
   start of the file's earliest voice part, so that tracks loaded from one file stay in
   step. Results as for SorLibLoadUstFileW, and: INVALID_ARG for a negative ustxTrack or
   one the file does not have; USTX_PART_OVERLAP when two voice parts of the track
   overlap in time (the track is then left without notes). */
SORLIB_API int32_t SorLibLoadUstxTrackW(SorLibProject project, int32_t track, const SorLibChar *path, const SorLibChar *voiceRoot, int32_t ustxTrack);
SORLIB_API int32_t SorLibLoadUstxTrackA(SorLibProject project, int32_t track, const char *path, const char *voiceRoot, int32_t ustxTrack);
/* Stores into *count the number of voice tracks of a .ustx project: 0 for a file
   without voice parts. Results: INVALID_ARG; UST_OPEN; NO_MEMORY. */
SORLIB_API int32_t SorLibGetUstxTrackCountW(const SorLibChar *path, int32_t *count);
SORLIB_API int32_t SorLibGetUstxTrackCountA(const char *path, int32_t *count);

/* Empties the track's score and both of its voice slots. INVALID_ARG for a null
   handle or a track above 3. */
SORLIB_API int32_t SorLibUnloadUstFile(SorLibProject project, int32_t track);

/* Note queries. These return values, not result codes. */
SORLIB_API int32_t SorLibGetNoteMax(SorLibVoiceTrack track);              /* number of notes */
/* Copies the lyric of note `note`; INVALID_ARG when there is no such note. */
SORLIB_API int32_t SorLibGetNoteLyricW(SorLibVoiceTrack track, int32_t note, SorLibChar *out, int32_t capacity);
SORLIB_API int32_t SorLibGetNoteLyricA(SorLibVoiceTrack track, int32_t note, char *out, int32_t capacity);
SORLIB_API int32_t SorLibGetNoteNum(SorLibVoiceTrack track, int32_t note);       /* MIDI note; 0 out of range */
SORLIB_API int32_t SorLibGetAliasNum(SorLibVoiceTrack track, int32_t note, uint32_t slot); /* alias index; -1 out of range */
SORLIB_API int32_t SorLibGetNoteOffset(SorLibVoiceTrack track, int32_t note);    /* start in ticks; -1 out of range */
/* Where the alias that note `note` sings in voice slot 0..1 comes from, as the track's
   last conversion found it (the project's own addition): copies the alias as its
   oto.ini spells it, the sample's path and the path of the oto.ini that lists it (both
   relative to the bank's folder) into alias, sample and otoFile, each cut to `capacity`
   units with its terminator, stores the oto.ini's line number (from 1) into *line and
   SORLIB_ALIAS_* bits into *flags. A null buffer or pointer is skipped. An empty slot answers from the other
   slot's bank, as conversion looks there. INVALID_ARG, with nothing written, for a
   null handle, a note or slot out of range, a capacity below 1 with a buffer, a note
   without an alias in the slot, and for a track not converted since its score was
   loaded or since the bank was replaced (SorLibSetVoiceW, SorLibLoadUstFileW): its
   indices would name another bank's lines. */
#define SORLIB_ALIAS_CASE_MATCHED 1 /* the line names the sample in other letter case than its file,
                                       the one file of the folder that matches it ignoring case, which
                                       is sung (on systems that tell case apart too) */
SORLIB_API int32_t SorLibGetAliasSourceW(SorLibVoiceTrack track, int32_t note, uint32_t slot, SorLibChar *alias,
                                         SorLibChar *sample, SorLibChar *otoFile, int32_t capacity, int32_t *line,
                                         uint32_t *flags);
SORLIB_API int32_t SorLibGetAliasSourceA(SorLibVoiceTrack track, int32_t note, uint32_t slot, char *alias,
                                         char *sample, char *otoFile, int32_t capacity, int32_t *line,
                                         uint32_t *flags);
SORLIB_API int32_t SorLibGetNoteLength(SorLibVoiceTrack track, int32_t note);    /* length in ticks; -1 out of range */
/* Stores the note's tempo in bpm (0.0 out of range); always SORLIB_OK. */
SORLIB_API int32_t SorLibGetTempo(SorLibVoiceTrack track, int32_t note, double *tempo);

/* ---------------------------------------------------------------------------------
** Voice banks
*/

/* Replaces voice slot 0..1 of voice track 0..3 by the voice bank in `folder` (an empty
   folder only empties the slot). The folder text is kept even when loading fails.
   Results: INVALID_ARG; NO_MEMORY; OTO_OPEN; OTO_UTF8; PREFIX_MAP_OPEN;
   CHARACTER_OPEN; SUBBANK_LIMIT. On failure the slot is empty. */
SORLIB_API int32_t SorLibSetVoiceW(SorLibProject project, int32_t track, int32_t slot, const SorLibChar *folder);
SORLIB_API int32_t SorLibSetVoiceA(SorLibProject project, int32_t track, int32_t slot, const char *folder);
/* Copies the folder last given for the slot. INVALID_ARG for bad arguments. */
SORLIB_API int32_t SorLibGetVoiceW(SorLibProject project, int32_t track, int32_t slot, SorLibChar *out, int32_t capacity);
SORLIB_API int32_t SorLibGetVoiceA(SorLibProject project, int32_t track, int32_t slot, char *out, int32_t capacity);

/* ---------------------------------------------------------------------------------
** Conversion
*/

/* Turns the track's score into its 5 ms control track and finds every note's alias in
   both voice slots. options bit 0: notes without the M flag take their pitch from the
   PBS/PBW/PBY/PBM points and vibrato (set) or from the pitch list (clear).
   options bit 1 (SORLIB_CONVERT_NOTE_DYNAMICS): the notes' dynamics are sung; clear,
   they are ignored, as by earlier versions. They are UTAU's Intensity (the note's
   volume in percent, 0..200), Envelope (p1,p2,p3,v1,v2,v3,v4[,%,p4,p5,v5] over the
   span the note sounds; times below 0 count as 0, levels are held to 0..200, a point
   never comes before the one it follows; its rise inside the note's overlap and its
   fall inside the next note's overlap are left to the crossfade, so the default
   envelope changes nothing), Velocity (the consonant, preutterance and overlap last
   2^((100 - velocity) / 100) times as long; 0..200) and Modulation (the percent of
   the sample's own pitch movement kept in the sung pitch; -200..200, 0 when absent);
   from a .ustx, the vol, vel and mod expressions. Results: INVALID_ARG for a null
   handle (or a track outside 0..3); NO_MEMORY when the new control track cannot be
   allocated (the score is then left as it was). */
#define SORLIB_CONVERT_PITCH_POINTS 1u   /* options bit 0 */
#define SORLIB_CONVERT_NOTE_DYNAMICS 2u  /* options bit 1 */
SORLIB_API int32_t _SorLibConvertVoiceTrack(SorLibProject project, int32_t track, uint32_t options);
SORLIB_API int32_t SorLibConvertVoiceTrack(SorLibVoiceTrack track, uint32_t options);

/* ---------------------------------------------------------------------------------
** Analysis files
*/

/* Starts analysing, in the background, every sample that the converted notes use and
   whose analysis file (the sample's name + ".orv") is missing or not valid, on up to
   eight processors (SorLibSetAnalysisWorkers). A file is valid when it is whole (its
   checksum holds), of the current version and coding, holds what the analysis writes
   and was made from the bytes its sample holds now (their size and hash); any other is
   made again. A sample whose oto.ini path leads outside its bank's folder is never read
   (SAMPLE_OUTSIDE_BANK). A previous run of the project is waited for first. Results: INVALID_ARG;
   NO_MEMORY when the run's thread cannot start. */
SORLIB_API int32_t SorLibStartCreatingFrqFile(SorLibProject project);
/* How many samples the analysis runs of every project make at once: 0 (the default)
   eight, 1 to 1024 that many; never more than the machine's processors. Runs already
   going keep theirs. The same number of threads reads a voice track's analysis files
   before it sings, and renders an export in sections. INVALID_ARG outside 0..1024. */
SORLIB_API int32_t SorLibSetAnalysisWorkers(int32_t count);
/* Waits for the run to end and returns its result: SORLIB_OK when every sample that a
   note needs has a valid analysis file; ANALYSIS_CREATE when one or more could not be
   made (SorLibGetFrqFileResult says which notes and why). The next run retries them. */
SORLIB_API int32_t SorLibWaitCreatingFrqFile(SorLibProject project);
/* Waits at most `milliseconds` for the run to end, and wakes as soon as it does (the
   project's own addition), so that a host can draw progress between waits without
   sleeping past the end: returns 0 while the run goes on, 1 when it has ended with
   every needed file valid (also when no run was started), and ANALYSIS_CREATE when
   it has ended but some file could not be made. 0 ms only looks. The run is still to
   be waited for (SorLibWaitCreatingFrqFile) for its result. INVALID_ARG for a null
   handle. */
SORLIB_API int32_t SorLibWaitCreatingFrqFileFor(SorLibProject project, uint32_t milliseconds);
/* Asks the run to stop and waits for it; files already written stay. */
SORLIB_API int32_t SorLibStopCreatingFrqFile(SorLibProject project);
/* Stores the progress (voice track, slot, aliases in that slot whose file needs
   making, sample files made so far); returns 0 while the run goes on, 1 when it has
   finished with every needed file valid, and ANALYSIS_CREATE when it has finished but
   some file could not be made. */
SORLIB_API int32_t SorLibGetCreatingFrqFileProgress(SorLibProject project, uint32_t *track, uint32_t *slot, uint32_t *total, uint32_t *done);
/* Whether note `note` of the track can sing in voice slot 0..1 (an empty slot 1 sings
   from slot 0's bank), as the last analysis run and the renders since found it:
   SORLIB_OK when its sample's analysis file is valid; otherwise why the note is silent
   there: WAVE_OPEN (the sample is missing or cannot be opened: a folder in its place,
   its permissions; SorLibGetSystemReason asks the system again and says which),
   WAVE_FORMAT (the sample is not a WAV the analysis reads: cut short, or an
   unsupported format), SAMPLE_OUTSIDE_BANK (its oto.ini
   line leads outside the bank's folder), ANALYSIS_CREATE (the analysis
   file cannot be created: a read-only folder, a folder in its place, a name too long),
   ANALYSIS_WRITE (the disk filled up), ANALYSIS_OPEN or ANALYSIS_FORMAT (the file is
   missing, or damaged, or not made from the sample's present bytes, or a render could
   not read it), NO_MEMORY. A render never sings a file whose sample has changed or gone. A note not judged
   since its track was converted is judged on the call. INVALID_ARG for a null handle,
   a note or slot out of range, or a note without an alias in the slot (it has nothing
   to sing there). Call it while no analysis run, playback or export uses the project:
   a host that renders with SorLibSynthesize learns this way which notes stayed silent. */
SORLIB_API int32_t SorLibGetFrqFileResult(SorLibVoiceTrack track, int32_t note, uint32_t slot);

/* ---------------------------------------------------------------------------------
** Accompaniment files and export
*/

/* Loads a WAV file into audio track 0..7 (an empty path only empties the track).
   Results: INVALID_ARG; WAVE_OPEN (cannot be opened); WAVE_FORMAT (not RIFF/WAVE, an
   unsupported format, or not one whole frame of samples). */
SORLIB_API int32_t SorLibLoadWaveFileW(SorLibProject project, int32_t track, const SorLibChar *path);
SORLIB_API int32_t SorLibLoadWaveFileA(SorLibProject project, int32_t track, const char *path);
SORLIB_API int32_t SorLibUnloadWaveFile(SorLibProject project, int32_t track);
/* Describes a WAV file's format in one line of plain words for a message, whether or
   not it is read, e.g. "PCM, 24-bit, 2 channels, 48000 Hz" or
   "WAVE_FORMAT_EXTENSIBLE with subformat 00000002-0000-0010-8000-00AA00389B71, 16-bit,
   2 channels, 44100 Hz". Returns what SorLibLoadWaveFileW would: SORLIB_OK when the file
   is read, WAVE_OPEN or WAVE_FORMAT when not; INVALID_ARG for a null pointer or a
   capacity below 1. Accompaniments and bank samples are read as PCM (8, 16, 24 or 32
   bits) or IEEE float (32 or 64 bits), also inside WAVE_FORMAT_EXTENSIBLE, mono or
   stereo. */
SORLIB_API int32_t SorLibDescribeWaveFileW(const SorLibChar *path, SorLibChar *out, int32_t capacity);
SORLIB_API int32_t SorLibDescribeWaveFileA(const char *path, char *out, int32_t capacity);
/* Copies the path last loaded into the track. INVALID_ARG for bad arguments. */
SORLIB_API int32_t SorLibGetWaveFileNameW(SorLibProject project, int32_t track, SorLibChar *out, int32_t capacity);
SORLIB_API int32_t SorLibGetWaveFileNameA(SorLibProject project, int32_t track, char *out, int32_t capacity);

/* Renders the whole project and writes it as a 16-bit WAV file. The file appears only
   when complete: a failed export leaves an existing file as it was. Refused before
   anything is rendered or written: a path that names one of the project's inputs
   (SorLibFindProjectInputW) with EXPORT_IS_INPUT, and a project longer than one WAV
   file holds (SORLIB_EXPORT_MAX_FRAMES, 6 h 45 min) with EXPORT_TOO_LONG. With several
   analysis workers (SorLibSetAnalysisWorkers), a song with rests renders in sections on
   that many threads, each by a render stream of its own (deleted before it returns), into
   the same bytes as on one; the project is read only meanwhile, as with any stream.
   Results: INVALID_ARG; NO_MEMORY; PATH_REFUSED; EXPORT_CREATE; EXPORT_WRITE; EXPORT_IS_INPUT;
   EXPORT_TOO_LONG. */
#define SORLIB_EXPORT_MAX_FRAMES 1073741814u /* the longest export: its data fills a WAV file's 32-bit sizes */
SORLIB_API int32_t SorLibExportWaveFileW(SorLibProject project, const SorLibChar *path, uint32_t bits, uint32_t channels);
SORLIB_API int32_t SorLibExportWaveFileA(SorLibProject project, const char *path, uint32_t bits, uint32_t channels);
/* Progress of the export running on another thread of the same project (the project's
   own addition): stores the frames rendered so far and the export's length in frames;
   returns SORLIB_EXPORT_RUNNING while an export runs and SORLIB_EXPORT_IDLE when none
   does (the counts then tell of the last one). INVALID_ARG for a null handle or
   out-pointer. Safe to call from any thread during an export. */
#define SORLIB_EXPORT_IDLE 1
#define SORLIB_EXPORT_RUNNING 2
SORLIB_API int32_t SorLibGetExportProgress(SorLibProject project, uint32_t *done, uint32_t *total);

/* The files the project is read from (the project's own addition), so that a host can
   keep its outputs off them: per voice track 0..3 its score, then per voice slot the
   bank's oto.ini files, prefix maps and character.yaml as loading read them, and each
   alias's sample and analysis file (a sample shared by aliases is listed once for
   each); then the accompaniment files. Copies input number `index` (from 0), cut to
   `capacity` units, into out and its kind (SORLIB_INPUT_*) into *kind when kind is not
   null. INVALID_ARG for a null handle or buffer, a capacity below 1, or an index past
   the last input (which ends the list). The list changes with every load. */
#define SORLIB_INPUT_SCORE 0         /* a score file */
#define SORLIB_INPUT_BANK_FILE 1     /* an oto.ini, a prefix map or character.yaml */
#define SORLIB_INPUT_SAMPLE 2        /* a sample of the voice bank */
#define SORLIB_INPUT_ANALYSIS 3      /* a sample's analysis file (.orv) */
#define SORLIB_INPUT_ACCOMPANIMENT 4 /* an accompaniment WAV file */
SORLIB_API int32_t SorLibGetProjectInputW(SorLibProject project, int32_t index, int32_t *kind, SorLibChar *out, int32_t capacity);
SORLIB_API int32_t SorLibGetProjectInputA(SorLibProject project, int32_t index, int32_t *kind, char *out, int32_t capacity);
/* Whether `path` names one of those files, by the file system's own identity of files
   (links, another spelling or letter case of the same file included): EXPORT_IS_INPUT
   with the index of the first input it is in *index (when index is not null); SORLIB_OK
   when it is none of them or no file exists there. Each input is asked once.
   INVALID_ARG for a null handle or path; NO_MEMORY. */
SORLIB_API int32_t SorLibFindProjectInputW(SorLibProject project, const SorLibChar *path, int32_t *index);
SORLIB_API int32_t SorLibFindProjectInputA(SorLibProject project, const char *path, int32_t *index);

/* ---------------------------------------------------------------------------------
** Playback
**
** A project plays through the sound device: opening starts a playback thread that,
** while the project plays, renders it about 0.4 s ahead of what is heard, block by
** block, as 16-bit stereo at 44,100 Hz. The position is the project frame being heard.
** Once it passes the project's length, playback stops by itself and stands at frame 0.
** While playback is open the thread renders the project: change only track parameters
** then, and do not render or export the same project.
*/

/* Opens sound device `device` (0: the system's default output; n: output device n-1)
   and starts the playback thread. Neither the status nor the position changes.
   Results: INVALID_ARG for a null handle; WAVEOUT_OPEN when playback is already open;
   WAVEOUT_DEVICE when the device does not exist or cannot be opened or prepared for
   the format (playback then stays closed); NO_MEMORY when the thread cannot start. */
SORLIB_API int32_t SorLibOpenWaveOut(SorLibProject project, uint32_t device);

/* Ends the playback thread and closes the device; the status and the start position
   stay as they were (stop first to close a project that is playing: a later open
   then plays on from where that run began). INVALID_ARG for a null handle;
   WAVEOUT_CLOSED when playback is not open. */
SORLIB_API int32_t SorLibCloseWaveOut(SorLibProject project);

/* Starts playing from the present position. SORLIB_OK, and nothing happens, when
   playback is closed or already playing. INVALID_ARG for a null handle. */
SORLIB_API int32_t SorLibWoPlay(SorLibProject project);

/* Stops playing; the position stays where playback was heard. SORLIB_OK, and nothing
   happens, when playback is closed or stopped. INVALID_ARG for a null handle. */
SORLIB_API int32_t SorLibWoStop(SorLibProject project);

/* Moves playback to project position `position` in `unit` (SORLIB_UNIT_*); a playing
   project plays on from there. SORLIB_OK, and nothing happens, when playback is closed.
   INVALID_ARG for a null handle, or for another unit while playback is open. */
SORLIB_API int32_t SorLibWoSeek(SorLibProject project, int32_t unit, int32_t position);

/* Stores SORLIB_WO_PLAYING or SORLIB_WO_STOPPED into *status. INVALID_ARG for a null
   handle or out-pointer. */
SORLIB_API int32_t SorLibWoGetStatus(SorLibProject project, uint32_t *status);

/* Stores the position being heard in `unit` (SORLIB_UNIT_*) into *position; 0 while
   playback is closed. INVALID_ARG for a null handle or out-pointer, or another unit
   (*position is then not written). */
SORLIB_API int32_t SorLibWoGetPosition(SorLibProject project, int32_t unit, uint32_t *position);

/* -- end of the function sections -- */

#ifdef __cplusplus
}
#endif

#endif /* SORLIB_H */
