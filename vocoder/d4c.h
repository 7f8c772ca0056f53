// D4C: aperiodicity estimation. Like WORLD's, the result is an amplitude ratio per
// frequency: its square is the share of the power that is aperiodic.
// The frequency layout is WORLD's: band aperiodicities at 3, 6, 9, 12 and 15 kHz (as
// many as lie 3 kHz under half the sampling rate), 0 Hz anchored at -60 dB and half the
// sampling rate fully aperiodic, interpolated in dB between them. Frames with F0 0, or
// whose power between 100 Hz and 4 kHz is at most option->threshold of that between
// 100 Hz and 7.9 kHz (WORLD's voicing gate), are fully aperiodic. Reentrant.
//
// A band's aperiodicity comes from the group delay of three-period windows half a
// period apart around the frame, taken exactly from the spectra of x(t) and t x(t):
// their power-weighted mean, smoothed over F0 / 2 and with the ripple at F0 removed, is
// flat for a periodic signal, and the power of what is left over the band grows with
// the noise's share. A calibration curve turns that power into a ratio. The group delay
// stops telling mixes apart once noise and periodic part are about equal; from about
// -9 dB up the reading is blended with a power-domain one (spectra one period apart,
// whose difference holds the aperiodic power). Each frame's band readings are the
// median of its own and its two neighbours'. When F0 moves, the stretch is first
// resampled along the F0 contour of the neighbouring frames so that vibrato and glides
// do not read as noise.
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
void D4C(const double *x, int x_length, int fs, const double *temporal_positions,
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
