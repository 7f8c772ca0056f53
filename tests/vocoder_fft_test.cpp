// The shared FFT plans: one pair per size for the whole process, found without waiting
// once made, and made safely when several threads ask for new sizes at the same moment
// (FFTW's planner is not thread-safe; executing plans is).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "vocoder/fft.h"

namespace {

// The forward transform of a cosine of `cycles` periods over `size` samples: all of its
// energy lies in that bin, size / 2 in magnitude.
double CosinePeak(const FftPlanPair *plans, int size, int cycles) {
  double *real = AllocateFftDoubles(size);
  fftw_complex *spectrum = AllocateFftComplex(size / 2 + 1);
  for (int i = 0; i < size; ++i) real[i] = std::cos(2 * M_PI * cycles * i / size);
  fftw_execute_dft_r2c(plans->forward, real, spectrum);
  const double peak = std::hypot(spectrum[cycles][0], spectrum[cycles][1]);
  FreeFft(real);
  FreeFft(spectrum);
  return peak;
}

TEST(FftPlans, ThreadsAskingForNewSizesAtOnceShareOnePairPerSize) {
  // Sizes no other test of this program plans, so that each is made here, while the
  // other threads are making theirs or looking the same one up.
  const int sizes[] = {1000, 1002, 1004, 1006, 1008, 1010, 1012, 1014};
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::vector<const FftPlanPair *>> seen(kThreads);
  std::vector<double> worst(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread walks the sizes from another starting point and executes what it got.
      for (int k = 0; k < 8; ++k) {
        const int size = sizes[(t + k) % 8];
        const FftPlanPair *plans = GetFftPlans(size);
        seen[t].push_back(plans);
        worst[t] = std::max(worst[t], std::fabs(CosinePeak(plans, size, 7) - size / 2.0));
      }
    });
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_LT(worst[t], 1e-6) << t;
    for (int k = 0; k < 8; ++k) {
      const int size = sizes[(t + k) % 8];
      ASSERT_NE(seen[t][k], nullptr);
      EXPECT_EQ(seen[t][k]->size, size);
      EXPECT_EQ(seen[t][k], GetFftPlans(size)) << "thread " << t << ", size " << size;
    }
  }
}

TEST(FftPlans, ManySizesStayFoundAfterTheFirstOnes) {
  // More sizes than the table that lookups read without the lock: the rest are still
  // made once and found again.
  std::vector<const FftPlanPair *> first;
  for (int size = 2; size < 2 + 2 * 80; size += 2) first.push_back(GetFftPlans(size));
  for (int i = 0, size = 2; size < 2 + 2 * 80; size += 2, ++i) {
    ASSERT_EQ(GetFftPlans(size), first[static_cast<size_t>(i)]) << size;
    EXPECT_EQ(first[static_cast<size_t>(i)]->size, size);
  }
  EXPECT_EQ(GetFftPlans(1), GetFftPlans(2));  // sizes below 2 are 2
}

TEST(FftPlans, TwiddleFactorsComeFromTheVocodersOwnSineAndCosine) {
  // The C library's would give other last bits on another system, and other
  // transforms with them. A size no other test plans, with factors to make.
  const long before = FftTwiddleTrigCalls();
  const FftPlanPair *plans = GetFftPlans(6144);
  EXPECT_GT(FftTwiddleTrigCalls(), before);
  EXPECT_LT(std::fabs(CosinePeak(plans, 6144, 321) - 3072.0), 1e-9);
}

}  // namespace
