// The score watcher: loads every channel's score file into the channel's project,
// converts it, prepares the analysis files its voice samples lack, and loads it again
// whenever the file is saved anew. It owns a channel's project for as long as it holds
// the channel's lock; the audio thread only ever tries that lock.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory.h"
#include "platform/file_times.h"
#include "platform/path.h"
#include "plugin/core/engine_state.h"
#include "plugin/core/host_rate.h"
#include "plugin/core/settings.h"

namespace sorane::plugin {
namespace {

constexpr int32_t kPassMs = 10;
constexpr int32_t kPassesPerFileCheck = 50;
constexpr uint32_t kLockWaitMs = 100;
constexpr int32_t kWarmUpFrames = 64;

bool StopRequested() { return Engine().watcherStop.load() != 0; }

void Sleep(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::u16string Decimal(int32_t value) {
  std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

// Our UTF-16 text as the library's character type (wchar_t on Windows, of the same width).
const SorLibChar *Api(const char16_t *text) {
  static_assert(sizeof(SorLibChar) == sizeof(char16_t));
  return reinterpret_cast<const SorLibChar *>(text);
}

// Gives the channel's lock back however the load ends, so that a channel never stays busy.
// Marks the channel as loading meanwhile, and forgets what it rendered before.
struct ChannelLockHeld {
  ChannelLockHeld(Semaphore *l, ChannelSlot *s) : lock(l), slot(s) {
    slot->loading.store(1, std::memory_order_release);
    slot->recent.length = 0;
  }
  ~ChannelLockHeld() {
    slot->loading.store(0, std::memory_order_release);
    ReleaseSemaphore(lock);
  }
  ChannelLockHeld(const ChannelLockHeld &) = delete;
  ChannelLockHeld &operator=(const ChannelLockHeld &) = delete;
  Semaphore *lock;
  ChannelSlot *slot;
};

struct WatcherConfig {
  std::u16string logPath;
  PluginSettings settings;
  char16_t affixes[kChannelCount][4][kAffixUnits];
};

// Runs the project's analysis to its end. A tear-down asks the watcher to stop, and an
// analysis can take minutes; so we watch for that and stop the run early. False then.
bool AnalyseToEnd(SorLibProject project, int32_t &result) {
  result = SorLibStartCreatingFrqFile(project);
  if (result != SORLIB_OK) return true;
  uint32_t track = 0, slot = 0, total = 0, done = 0;
  while (SorLibGetCreatingFrqFileProgress(project, &track, &slot, &total, &done) == 0) {
    if (StopRequested()) {
      SorLibStopCreatingFrqFile(project);
      return false;
    }
    Sleep(kPassMs);
  }
  result = SorLibWaitCreatingFrqFile(project);
  return true;
}

void LogFailure(const WatcherConfig &config, int32_t channel, int32_t code) {
  AppendLog(config.logPath, u"Load ust failure. Ch = " + Decimal(channel + 1) + u", Error code = " + Decimal(code) + u".");
  AppendLog(config.logPath, u" ust path = " + std::u16string(config.settings.ustPath[channel]));
}

// Loads, converts and analyses one channel; the caller holds its lock.
void LoadChannel(const WatcherConfig &config, int32_t k) {
  ChannelSlot &slot = Engine().channels[k];
  SorLibProject project = slot.project;
  const PluginSettings &settings = config.settings;
  // A pipe would block the reader, and with it the watcher and the host's tear-down, for
  // good; a folder is no score either.
  const char16_t *path = settings.ustPath[k];
  bool plainFile = !path[0] || !PathExists(path) || IsRegularFile(path);
  int32_t r = plainFile ? SorLibLoadUstFileW(project, 0, Api(path), Api(settings.voiceRoot)) : SORLIB_ERR_UST_OPEN;
  if (!plainFile) AppendLog(config.logPath, u"The score path of Ch = " + Decimal(k + 1) + u" names a folder, pipe or device, not a file.");
  if (r == SORLIB_OK) {
    SorLibVoiceTrack track = nullptr;
    r = SorLibGetVoiceTrackHandle(project, 0, &track);
    for (int32_t j = 0; r == SORLIB_OK && j < 4; ++j) r = SorLibSetMorphingPrefixW(track, j, Api(config.affixes[k][j]));
  }
  if (r == SORLIB_OK) r = _SorLibConvertVoiceTrack(project, 0, settings.pitchMode[k] == 1 ? 0u : 1u);
  if (r == SORLIB_OK && !AnalyseToEnd(project, r)) return;  // stopped for the tear-down
  // Some samples have no analysis: their notes stay silent, the others sing; the log
  // says so, and the next change of the score tries them again.
  if (r == SORLIB_ERR_ANALYSIS_CREATE) {
    AppendLog(config.logPath, u"Analysis incomplete. Ch = " + Decimal(k + 1) + u", Error code = " + Decimal(r) +
                                  u": notes whose sample has no analysis file stay silent.");
    r = SORLIB_OK;
  }
  // The first render after a conversion reads the analysis data and makes the buffers
  // the later ones use; done here, the audio thread never reads a file or allocates.
  if (r == SORLIB_OK) r = SorLibSynthesize(project, 0, kWarmUpFrames, Engine().renderBuffers[k]);
  if (r != SORLIB_OK) {
    slot.lastError.store(static_cast<uint32_t>(r));
    LogFailure(config, k, r);
    return;
  }
  slot.loaded.store(1);
  AppendLog(config.logPath, u"Load ust Success. Ch = " + Decimal(k + 1) + u".");
}

void CheckScoreFile(const WatcherConfig &config, int32_t k) {
  ChannelSlot &slot = Engine().channels[k];
  int64_t stamp = 0;
  if (!ReadLastWriteTime(config.settings.ustPath[k], stamp)) return;  // unreadable: no news
  if (stamp == slot.lastWriteTime.load()) return;
  slot.lastWriteTime.store(stamp);
  slot.loaded.store(0);
  slot.lastError.store(0);
}

std::u16string Ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The notes the processors leave for the log: a host rate once per new rate, a channel
// whose code runs at the wrong speed once.
struct NoticesLogged {
  bool rate = false;
  double lastRate = 0.0;
  uint32_t wrongSpeed = 0;
};

void LogNotices(const WatcherConfig &config, NoticesLogged &logged) {
  EngineState &e = Engine();
  if (e.rateNoticed.exchange(0, std::memory_order_acquire) != 0) {
    const uint64_t bits = e.rateNoticeBits.load(std::memory_order_relaxed);
    double rate = 0.0;
    std::memcpy(&rate, &bits, sizeof rate);
    if (!logged.rate || std::memcmp(&rate, &logged.lastRate, sizeof rate) != 0) {
      logged.rate = true;
      logged.lastRate = rate;
      char text[64];
      std::snprintf(text, sizeof text, "%.6g", rate);
      std::u16string line = u"Host sample rate " + Ascii(text) + u" Hz: ";
      if (!std::isfinite(rate) || rate <= 0.0)
        line += u"no usable rate; the input passes through.";
      else if (rate < 44100.0)
        line += u"below 44,100 Hz, which the plug-in cannot sing at; it beeps four times a second.";
      else if (rate == 44100.0)
        line += u"the engine's own rate.";
      else if (HostRateServable(rate))
        line += u"the engine sings at 44,100 Hz, resampled to the host's rate.";
      else
        line += u"not a rate the plug-in can resample to (whole Hz up to 768,000); it beeps four times a second.";
      AppendLog(config.logPath, line);
    }
  }
  const uint32_t wrong = e.wrongSpeedChannels.load(std::memory_order_relaxed) & ~logged.wrongSpeed;
  for (int32_t k = 0; k < kChannelCount; ++k) {
    if ((wrong & (1u << k)) == 0) continue;
    AppendLog(config.logPath, u"The time code of Ch = " + Decimal(k + 1) +
                                  u" runs at the wrong speed for the host's rate (a code file of another rate, not "
                                  u"converted on import): the input passes through. Convert it, or write one with "
                                  u"sorane timecode --rate.");
  }
  logged.wrongSpeed |= wrong;
}

void Watch(WatcherConfig &config) {
  std::u16string folder = PluginFolder();
  // Without its folder there would be neither log nor a place to put the settings: a
  // first-time user would learn nothing of where the file belongs.
  if (!folder.empty()) CreateFolders(folder.c_str());
  config.logPath = LogFilePath(folder);
  ResetLog(config.logPath);
  AppendLog(config.logPath, u"Start Sorane VST.");
  std::vector<std::u16string> lines;
  ReadSettings(SettingsFilePath(folder).c_str(), config.settings, &lines);
  for (const std::u16string &line : lines) AppendLog(config.logPath, line);
  for (int32_t k = 0; k < kChannelCount; ++k) SplitMorphing(config.settings.morphing[k], config.affixes[k]);

  // Give the host a moment to finish setting up before the first loads.
  for (int32_t i = 0; i < 50 && !StopRequested(); ++i) Sleep(kPassMs);

  EngineState &engine = Engine();
  NoticesLogged logged;
  for (uint32_t pass = 0; !StopRequested(); ++pass) {
    LogNotices(config, logged);
    for (int32_t k = 0; k < kChannelCount && !StopRequested(); ++k) {
      if (pass % kPassesPerFileCheck == 0) CheckScoreFile(config, k);
      ChannelSlot &slot = engine.channels[k];
      if (slot.loaded.load() != 0 || slot.lastError.load() != 0) continue;
      if (!WaitSemaphore(engine.channelLocks[k], kLockWaitMs)) continue;  // busy rendering: next pass
      ChannelLockHeld held{engine.channelLocks[k], &slot};
      LoadChannel(config, k);
    }
    Sleep(kPassMs);
  }
}

}  // namespace

void ScoreWatcher() {
  try {
    // On the heap: the paths and settings are several kilobytes.
    auto config = std::make_unique<WatcherConfig>();
    Watch(*config);
  } catch (...) {
    // Out of memory for a path or a log line: the watcher ends, the engine stays usable
    // and the tear-down still finds a thread that has finished.
  }
}

}  // namespace sorane::plugin
