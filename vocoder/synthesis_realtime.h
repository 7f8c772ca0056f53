// Streaming synthesis from F0, spectral envelope and aperiodicity.
// Frames are queued with AddParameters and blocks of buffer_size samples are taken with
// Synthesis2. Output sample n stands for time n / fs, frame i for time
// i * frame_period ms; a block is made only when every frame it needs has been queued.
// Pulses are placed by accumulating the phase of the F0 interpolated between frames.
// The aperiodicity is WORLD's amplitude ratio a, so a^2 is the aperiodic share of the
// power: each pulse's periodic part is the minimum-phase response of
// sqrt(envelope * (1 - a^2)) at its sub-sample position, its aperiodic part white noise
// shaped by the minimum-phase response of sqrt(envelope * a^2), both mixed between the
// two frames around the pulse by its position between them.
// Unvoiced stretches use pulses at a fixed 500 Hz rate and a fully aperiodic spectrum.
//
// AddParameters copies the rows of the newest frames it is given (enough for the frames
// a block spans and a few queued ahead), so a caller may hand the same two row buffers
// for every frame, rewriting them in between, as long as it takes the blocks that
// become ready before it queues much further. Rows of older frames are read through the
// pointers given, when the pulses near them are synthesized. F0 values are copied.
//
// One synthesizer is used by one thread at a time; different synthesizers are
// independent (each has its own noise generator, seeded the same way on every
// initialisation and refresh, so that a stream is reproducible).
#ifndef SORANE_VOCODER_SYNTHESIS_REALTIME_H_
#define SORANE_VOCODER_SYNTHESIS_REALTIME_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WorldSynthesizerState WorldSynthesizerState;

typedef struct {
  int fs;                  // Hz
  double frame_period;     // ms
  int fft_size;            // length of the envelope rows: fft_size / 2 + 1 bins
  int buffer_size;         // samples per block
  int number_of_pointers;  // entries in the ring of queued parameter sets
  double *buffer;          // the last block made by Synthesis2 (buffer_size samples)
  int cumulative_frame;    // frames queued since initialisation or refresh
  int current_block;       // blocks made since initialisation or refresh
  WorldSynthesizerState *state;  // everything else; null when initialisation failed
} WorldSynthesizer;

// Sets up synth for the given format. On invalid arguments (fs, frame_period,
// buffer_size or number_of_pointers not positive, fft_size odd or below 256) or
// failed allocation the synthesizer stays inert: state and buffer are null and every
// other call returns 0.
void InitializeSynthesizer(int fs, double frame_period, int fft_size, int buffer_size,
                           int number_of_pointers, WorldSynthesizer *synth);

// Queues f0_length frames in one ring entry. spectrogram[i] and aperiodicity[i] are
// rows of fft_size / 2 + 1 values and must stay valid until the blocks that need them
// are made, except for the newest frames, whose rows are copied (see above); a null
// row is silence. Returns 1 when queued, 0 when the ring is full or an argument is invalid.
// Non-finite or negative F0 values count as unvoiced.
int AddParameters(double *f0, int f0_length, double **spectrogram, double **aperiodicity,
                  WorldSynthesizer *synth);

// Queues one frame given as the natural logarithms of its periodic and its aperiodic
// power per bin (fft_size / 2 + 1 values each; -infinity or NaN: none), the two spectra
// the responses are made from; unvoiced pulses take their sum. A caller that already
// works in logarithms saves the round trip through an envelope and an amplitude ratio.
// The rows are copied, and only the copies are kept: the blocks that need the frame
// must be made before the copies are reused (they hold the frames one block spans and
// eight more; a frame older than them reads as silence), as they are when the caller
// takes every block that becomes ready before it queues the next frame. Returns 1 when
// queued, 0 when the ring is full or an argument is invalid.
int AddLogPowerFrame(double f0, const double *log_periodic, const double *log_aperiodic, WorldSynthesizer *synth);

// Makes the next block: 1 when synth->buffer holds the next buffer_size samples, 0 when
// more frames are needed first. Entries whose frames no later block needs are released.
int Synthesis2(WorldSynthesizer *synth);

// 1 when the ring is full and no block can be made (no frame can be queued either).
int IsLocked(WorldSynthesizer *synth);

// Back to the state right after InitializeSynthesizer: ring empty, output zeroed,
// pulse and position counters and the noise generator reset.
void RefreshSynthesizer(WorldSynthesizer *synth);

// Releases everything; synth is inert afterwards. Safe to call twice.
void DestroySynthesizer(WorldSynthesizer *synth);

#ifdef __cplusplus
}
#endif

#endif  // SORANE_VOCODER_SYNTHESIS_REALTIME_H_
