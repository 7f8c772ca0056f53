#include "vocoder/fft.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "vocoder/portable_math.h"

namespace {

std::atomic<long> g_twiddleTrigCalls{0};

// Plans are made under one lock (FFTW's planner is not thread-safe) and published in a
// table that lookups read without it: plans are never destroyed, so a thread that only
// executes them (a renderer on a host's audio thread) never waits for a thread that is
// making a plan of another size. Sizes beyond the table stay in the map, under the lock.
constexpr int kPublishedSizes = 64;
std::atomic<const FftPlanPair *> g_published[kPublishedSizes];
std::atomic<int> g_publishedCount{0};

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

const FftPlanPair *FindPublished(int size) {
  const int count = g_publishedCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    const FftPlanPair *pair = g_published[i].load(std::memory_order_acquire);
    if (pair->size == size) return pair;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// FFTW's twiddle factors: its static library is linked with its call of the C
// library's sincos renamed to this (see the top CMakeLists.txt), so that every system
// gets the same factors and so the same transforms.
void sorane_fftw_sincos(double x, double *s, double *c) {
  g_twiddleTrigCalls.fetch_add(1, std::memory_order_relaxed);
  *s = vocoder::Sin(x);
  *c = vocoder::Cos(x);
}

long FftTwiddleTrigCalls(void) { return g_twiddleTrigCalls.load(std::memory_order_relaxed); }

const FftPlanPair *GetFftPlans(int size) {
  if (size < 2) size = 2;
  if (const FftPlanPair *pair = FindPublished(size)) return pair;
  std::lock_guard<std::mutex> lock(PlanMutex());
  std::map<int, FftPlanPair *> &table = PlanTable();
  auto found = table.find(size);
  if (found != table.end()) return found->second;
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
  // Only this thread, holding the lock, adds to the table: the slot is filled before the
  // count that lets readers see it.
  const int count = g_publishedCount.load(std::memory_order_relaxed);
  if (count < kPublishedSizes) {
    g_published[count].store(pair, std::memory_order_release);
    g_publishedCount.store(count + 1, std::memory_order_release);
  }
  return pair;
}

}  // extern "C"

namespace {

std::atomic<long> g_allocationsBeforeFailure{-1};

bool AllocationRefused() {
  long left = g_allocationsBeforeFailure.load(std::memory_order_relaxed);
  while (left > 0)
    if (g_allocationsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  return left == 0;
}

}  // namespace

extern "C" {

void SetFftAllocationFailure(long allocations) {
  g_allocationsBeforeFailure.store(allocations < 0 ? -1 : allocations, std::memory_order_relaxed);
}

double *AllocateFftDoubles(int count) {
  if (AllocationRefused()) return nullptr;
  if (count < 1) count = 1;
  double *p = fftw_alloc_real(static_cast<size_t>(count));
  if (p != nullptr) std::memset(p, 0, sizeof(double) * static_cast<size_t>(count));
  return p;
}

fftw_complex *AllocateFftComplex(int count) {
  if (AllocationRefused()) return nullptr;
  if (count < 1) count = 1;
  fftw_complex *p = fftw_alloc_complex(static_cast<size_t>(count));
  if (p != nullptr) std::memset(p, 0, sizeof(fftw_complex) * static_cast<size_t>(count));
  return p;
}

void FreeFft(void *pointer) {
  if (pointer != nullptr) fftw_free(pointer);
}

}  // extern "C"
