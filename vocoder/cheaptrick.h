// CheapTrick: spectral envelope estimation.
// Each frame is windowed with a Hann window three periods of its F0 long, its power
// spectrum is smoothed over 2/3 of F0, and the log spectrum is liftered with the
// smoothing lifter and the q1 compensation lifter. The envelope is a power spectral
// density scaled so that the mean over all fft_size bins is the signal's power: a
// periodic signal x and white noise of variance v both read back their own level.
// Reentrant.
#ifndef SORANE_VOCODER_CHEAPTRICK_H_
#define SORANE_VOCODER_CHEAPTRICK_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  double q1;        // compensation lifter coefficient
  double f0_floor;  // Hz; sets the FFT size, lower F0 values are raised to it
  int fft_size;
} CheapTrickOption;

// Defaults: q1 -0.15, f0_floor 71 Hz, fft_size GetFFTSizeForCheapTrick(fs, option).
void InitializeCheapTrickOption(int fs, CheapTrickOption *option);

// 2 ^ (1 + trunc(log2(3 * fs / f0_floor + 1))): the smallest size that holds a window
// of three periods of f0_floor. 2048 for 44.1 kHz and 71 Hz.
int GetFFTSizeForCheapTrick(int fs, const CheapTrickOption *option);

// spectrogram: f0_length rows of option->fft_size / 2 + 1 values each. Frames with F0
// 0 (unvoiced) use a default F0 of 500 Hz. Every value written is finite and > 0.
// Returns 1, or 0 when the rows are no analysis of x: memory ran out, fft_size is beyond
// what any sampling rate needs, x is missing or empty, fs is not positive, or
// temporal_positions or f0 is missing (the rows then hold 1e-30; with an odd or tiny
// fft_size, or no spectrogram, nothing is written).
int CheapTrick(const double *x, int x_length, int fs, const double *temporal_positions,
               const double *f0, int f0_length, const CheapTrickOption *option,
               double **spectrogram);

#ifdef __cplusplus
}
#endif

#endif  // SORANE_VOCODER_CHEAPTRICK_H_
