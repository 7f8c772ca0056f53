// FFT plans for the vocoder, made once per size and shared by every thread.
// FFTW's planner is not thread-safe, so plan creation runs under one lock (a size
// already planned is found without it); executing a plan on arrays of the caller's own
// (fftw_execute_dft_r2c and friends) is safe from any number of threads at once.
#ifndef SORANE_VOCODER_FFT_H_
#define SORANE_VOCODER_FFT_H_

#include <fftw3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int size;
  fftw_plan forward;  // real n -> complex n/2+1 (unnormalised)
  fftw_plan inverse;  // complex n/2+1 -> real n (unnormalised; destroys its input)
} FftPlanPair;

// Plans for real transforms of the given size (size >= 2). Never null; the plans live
// until the process ends. Arrays passed to them must come from fftw_malloc (or
// AllocateFftDoubles/AllocateFftComplex) so that they have FFTW's alignment.
const FftPlanPair *GetFftPlans(int size);

double *AllocateFftDoubles(int count);         // zero-filled, fftw_malloc
fftw_complex *AllocateFftComplex(int count);   // zero-filled, fftw_malloc
void FreeFft(void *pointer);

// For tests of running out of memory: after `allocations` more successful calls (from
// any thread), AllocateFftDoubles and AllocateFftComplex return null until this is set
// back to -1 (never, the default).
void SetFftAllocationFailure(long allocations);

// How many sines and cosines FFTW has asked of the vocoder for its twiddle factors, in
// place of the C library's: shows that the link routes them here.
long FftTwiddleTrigCalls(void);

#ifdef __cplusplus
}
#endif

#endif  // SORANE_VOCODER_FFT_H_
