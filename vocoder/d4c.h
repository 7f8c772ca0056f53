// D4C: aperiodicity estimation. WORLD's D4C in its frame and band layout, with four
// parts of our own, listed under "Ours" below, each with what it earns on the real
// recordings (voice_quality, medians over eight samples, unshifted, the part taken out
// against kept).
//
// As WORLD's: the result is an amplitude ratio per frequency (its square is the share of
// the power that is aperiodic). Band aperiodicities at 3, 6, 9, 12 and 15 kHz (as many
// as lie 3 kHz under half the sampling rate), 0 Hz anchored at -60 dB and half the
// sampling rate fully aperiodic, interpolated in dB between them. Frames with F0 0, or
// whose power between 100 Hz and 4 kHz is at most option->threshold of that between
// 100 Hz and 7.9 kHz (the voicing gate), are fully aperiodic. A band's reading comes
// from the group delay of three-period windows half a period apart around the frame,
// taken from the spectra of x(t) and t x(t): their power-weighted mean (the static group
// delay), smoothed over F0 / 2 and with the ripple at F0 removed, is flat for a periodic
// signal, and its power over the band grows with the noise's share.
//
// Ours:
// - A calibration curve turns that power into a ratio, measured on harmonic-plus-noise
//   mixes of known ratio. It stands in for WORLD's mapping and is not taken out alone;
//   with it our aperiodicity lies 1.36 dB (mean abs, under 6 kHz) from the reference's.
// - A power-domain blend: the group delay stops telling mixes apart once noise and
//   periodic part are about equal, so from about -9 dB up the reading is blended with one
//   from spectra one period apart, whose difference holds the aperiodic power. Without
//   it HNR falls from +32.8 to +29.4 dB, the low band rises from -42.0 to -37.9 dB, and
//   the distance to the reference's aperiodicity grows from 1.36 to 1.86 dB.
// - Each frame's band readings are the median of its own and its two neighbours'.
//   Without it HNR falls to +31.1 dB and the low band rises to -39.9 dB.
// - When F0 moves, the stretch is first resampled along the F0 contour of the
//   neighbouring frames, so that vibrato and glides do not read as noise. The
//   recordings hold steady notes and measure the same without it (within 0.2 dB); a
//   vowel with 50 cents of vibrato at 140 Hz comes back through analysis and synthesis
//   with an envelope distance of 0.29 dB with it and 1.29 dB without.
//
// Reentrant.
#ifndef SORANE_VOCODER_D4C_H_
#define SORANE_VOCODER_D4C_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  // Voicing gate: a frame whose share of power between 100 Hz and 4 kHz, in that
  // between 100 Hz and 7.9 kHz, is not above this value is made fully aperiodic.
  // Below 0 turns the gate off.
  double threshold;
} D4COption;

// Default: threshold 0.85.
void InitializeD4COption(D4COption *option);

// aperiodicity: f0_length rows of fft_size / 2 + 1 amplitude ratios in [1e-3, 1)
// (-60 dB to 0 dB of power). fft_size is normally the CheapTrick FFT size.
// Returns 1, or 0 when the rows are no analysis of x: memory ran out, fft_size is beyond
// what any sampling rate needs, x is missing or empty, fs is not positive, or
// temporal_positions or f0 is missing (every row is then fully aperiodic; with an odd
// or tiny fft_size, or no aperiodicity, nothing is written).
int D4C(const double *x, int x_length, int fs, const double *temporal_positions,
        const double *f0, int f0_length, int fft_size, const D4COption *option,
        double **aperiodicity);

#ifdef __cplusplus
}

namespace vocoder {
// The group-delay measure of one frame at time t (seconds) and F0 f0, for tests: for
// each of the five bands, log10 of the power of the frame's coarse group delay over the
// band. It grows with the band's aperiodic share. All zero if the input is unusable.
void D4CGroupDelayMeasure(const double *x, int x_length, int fs, double t, double f0, int fft_size,
                          double *measure);
}  // namespace vocoder
#endif

#endif  // SORANE_VOCODER_D4C_H_
