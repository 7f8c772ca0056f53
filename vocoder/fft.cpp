#include "vocoder/fft.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex &PlanMutex() {
  static std::mutex mutex;
  return mutex;
}

// Kept on the heap and never freed: plans are shared for the life of the process, and
// a static map would be torn down while another static's destructor might still run
// an analysis.
std::map<int, FftPlanPair *> &PlanTable() {
  static std::map<int, FftPlanPair *> *table = new std::map<int, FftPlanPair *>();
  return *table;
}

}  // namespace

extern "C" {

const FftPlanPair *GetFftPlans(int size) {
  if (size < 2) size = 2;
  // Plans are never destroyed, so a thread may keep the last one it looked up and skip
  // the lock when it asks for the same size again (the common case inside a frame loop).
  thread_local const FftPlanPair *last = nullptr;
  if (last != nullptr && last->size == size) return last;
  std::lock_guard<std::mutex> lock(PlanMutex());
  std::map<int, FftPlanPair *> &table = PlanTable();
  auto found = table.find(size);
  if (found != table.end()) {
    last = found->second;
    return last;
  }
  double *real = fftw_alloc_real(static_cast<size_t>(size));
  fftw_complex *spectrum = fftw_alloc_complex(static_cast<size_t>(size / 2 + 1));
  // Estimated rather than measured plans: measuring picks algorithms by timing, so two
  // processes could round differently and the same input would not always give the
  // same bits. The measured plans were no faster here at the sizes used.
  unsigned flags = FFTW_ESTIMATE;
  FftPlanPair *pair = new FftPlanPair;
  pair->size = size;
  pair->forward = fftw_plan_dft_r2c_1d(size, real, spectrum, flags);
  pair->inverse = fftw_plan_dft_c2r_1d(size, spectrum, real, flags);
  fftw_free(real);
  fftw_free(spectrum);
  table[size] = pair;
  last = pair;
  return pair;
}

double *AllocateFftDoubles(int count) {
  if (count < 1) count = 1;
  double *p = fftw_alloc_real(static_cast<size_t>(count));
  if (p != nullptr) std::memset(p, 0, sizeof(double) * static_cast<size_t>(count));
  return p;
}

fftw_complex *AllocateFftComplex(int count) {
  if (count < 1) count = 1;
  fftw_complex *p = fftw_alloc_complex(static_cast<size_t>(count));
  if (p != nullptr) std::memset(p, 0, sizeof(fftw_complex) * static_cast<size_t>(count));
  return p;
}

void FreeFft(void *pointer) {
  if (pointer != nullptr) fftw_free(pointer);
}

}  // extern "C"
