// Harvest: F0 estimation for speech and singing.
// The signal is decimated, split by a bank of band-pass filters spread across the F0
// range, and every channel proposes F0 candidates from the intervals between its zero
// crossings, peaks and dips. Candidates are refined by the instantaneous frequency of
// the first harmonics, scored by their periodicity, connected into contours and
// smoothed. Reentrant: any number of threads may call it at once.
#ifndef SORANE_VOCODER_HARVEST_H_
#define SORANE_VOCODER_HARVEST_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  double f0_floor;      // Hz, lowest F0 searched
  double f0_ceil;       // Hz, highest F0 searched
  double frame_period;  // ms between frames
} HarvestOption;

// Defaults: f0_floor 71 Hz, f0_ceil 800 Hz, frame_period 5 ms.
void InitializeHarvestOption(HarvestOption *option);

// Number of frames Harvest writes: trunc(1000 * x_length / fs / frame_period) + 1.
// 0 when an argument is out of range (fs or frame_period not positive, x_length < 0).
int GetSamplesForHarvest(int fs, int x_length, double frame_period);

// Writes GetSamplesForHarvest(fs, x_length, option->frame_period) values to each of
// temporal_positions (frame i at i * frame_period / 1000 s) and f0 (Hz, 0 = unvoiced).
// Non-finite samples are treated as silence, and the frames they touch are unvoiced.
// Returns 1, or 0 when memory ran out (or option is null): the F0 is then 0 in every
// frame and is no analysis of x.
int Harvest(const double *x, int x_length, int fs, const HarvestOption *option,
            double *temporal_positions, double *f0);

#ifdef __cplusplus
}
#endif

#endif  // SORANE_VOCODER_HARVEST_H_
