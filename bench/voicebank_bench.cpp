// Loading a large voice bank (one oto.ini of 6000 kana lines in code page 932), against
// a plain read of the same file in the same run: the difference is what parsing, the
// code-page conversion and building the alias table cost.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

// Writes the synthetic oto.ini when built and removes its folder when destroyed. Both benchmarks
// reach it through TheBank, so they read the same file. The process id in the folder name keeps
// two runs at once apart.
struct Bank {
  std::filesystem::path dir;
  std::u16string folder;
  std::string otoPath;
  Bank() {
    dir = std::filesystem::temp_directory_path() / ("sorane-bank-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const char16_t *kana[] = {u"あ", u"か", u"さ", u"た", u"な", u"は", u"ま", u"や", u"ら", u"わ"};
    std::string text;
    for (int i = 0; i < 6000; ++i) {
      std::u16string line = u"sample_" + sorane::Utf8ToU16(std::to_string(i)) + u".wav=" + u"- " +
                            kana[i % 10] + sorane::Utf8ToU16(std::to_string(i / 10)) + u",12.5,80,-200,40.2,10\r\n";
      text += sorane::U16ToCp932(line);
    }
    otoPath = (dir / "oto.ini").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(otoPath, std::ios::binary) << text;
    folder = sorane::PathFromNative(dir.string());
  }
  ~Bank() {
    // With an error code the removal reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Bank &TheBank() {
  static Bank bank;
  return bank;
}

void BM_PlainReadOfTheOtoIni(benchmark::State &state) {
  Bank &bank = TheBank();
  std::string buffer(1 << 20, '\0');
  for (auto _ : state) {
    std::FILE *file = std::fopen(bank.otoPath.c_str(), "rb");
    size_t total = 0, n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_PlainReadOfTheOtoIni)->Unit(benchmark::kMillisecond);

void BM_LoadVoiceBank(benchmark::State &state) {
  Bank &bank = TheBank();
  for (auto _ : state) {
    // Starts at null in each pass, so a load that yields no bank shows up as 0 aliases. Freeing
    // the bank is inside the timed loop too.
    VoiceBank *loaded = nullptr;
    LoadVoiceBank(bank.folder.c_str(), &loaded);
    benchmark::DoNotOptimize(loaded);
    state.counters["aliases"] = loaded ? loaded->aliasCount : 0;
    FreeVoiceBank(loaded);
  }
}
BENCHMARK(BM_LoadVoiceBank)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
