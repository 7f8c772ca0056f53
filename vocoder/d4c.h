// D4C: aperiodicity estimation, the ratio of aperiodic to total power per frequency.
// Band aperiodicities are measured in 3 kHz bands up to 15 kHz and interpolated over
// frequency in dB; frames with F0 0, or whose periodicity below 4 kHz falls under
// option->threshold, are fully aperiodic. Reentrant.
//
// A band's aperiodicity comes from two spectra taken one period apart, with the phase
// of each referred to its own window centre: the periodic part is the same in both and
// cancels in their difference, whose power over the band is twice the aperiodic power.
// When F0 moves, the stretch is first resampled along the F0 contour of the
// neighbouring frames so that vibrato and glides do not read as noise.
#ifndef SORANE_VOCODER_D4C_H_
#define SORANE_VOCODER_D4C_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  // Voicing gate: a frame whose periodic share of the power from 100 Hz to 4 kHz is
  // below this value is made fully aperiodic. 0 turns the gate off.
  double threshold;
} D4COption;

// Default: threshold 0.85.
void InitializeD4COption(D4COption *option);

// aperiodicity: f0_length rows of fft_size / 2 + 1 values in [1e-6, 1). fft_size is
// normally the CheapTrick FFT size.
void D4C(const double *x, int x_length, int fs, const double *temporal_positions,
         const double *f0, int f0_length, int fft_size, const D4COption *option,
         double **aperiodicity);

#ifdef __cplusplus
}
#endif

#endif  // SORANE_VOCODER_D4C_H_
