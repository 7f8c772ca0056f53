// The score watcher: loads every channel's score file into a project, converts it,
// prepares the analysis files its voice samples lack, publishes the result to the audio
// thread, and loads it again whenever the file is saved anew. Every instance that plays
// a channel gets a render stream of its own over the channel's one project. What it
// publishes it never changes; what it replaces it frees once no block uses it.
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

bool StopRequested() { return Engine().watcherStop.load() != 0; }

void Sleep(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::u16string Decimal(int32_t value) {
  std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

std::u16string Ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Our UTF-16 text as the library's character type (wchar_t on Windows, of the same width).
const SorLibChar *Api(const char16_t *text) {
  static_assert(sizeof(SorLibChar) == sizeof(char16_t));
  return reinterpret_cast<const SorLibChar *>(text);
}

struct WatcherConfig {
  std::u16string logPath;
  PluginSettings settings;
  char16_t affixes[kChannelCount][4][kAffixUnits];
};

// Runs the project's analysis to its end. A tear-down asks the watcher to stop, and an
// analysis can take minutes; so we watch for that and stop the run early. False then.
// With a channel number, the log says when the analysis starts and ends, and of how
// many samples.
bool AnalyseToEnd(SorLibProject project, int32_t &result, const std::u16string &logPath, int32_t channel) {
  result = SorLibStartCreatingFrqFile(project);
  if (result != SORLIB_OK) return true;
  uint32_t track = 0, slot = 0, total = 0, done = 0;
  bool logged = false;
  const auto started = std::chrono::steady_clock::now();
  while (SorLibGetCreatingFrqFileProgress(project, &track, &slot, &total, &done) == 0) {
    if (channel >= 0 && !logged && total > 0) {
      AppendLog(logPath, u"Analysis started. Ch = " + Decimal(channel + 1) + u", " + Decimal(static_cast<int32_t>(total)) +
                             u" samples to analyse.");
      logged = true;
    }
    if (StopRequested()) {
      SorLibStopCreatingFrqFile(project);
      return false;
    }
    Sleep(kPassMs);
  }
  result = SorLibWaitCreatingFrqFile(project);
  // A run quicker than one look at its progress is told at its end.
  SorLibGetCreatingFrqFileProgress(project, &track, &slot, &total, &done);
  if (channel >= 0 && !logged && total > 0) {
    AppendLog(logPath, u"Analysis started. Ch = " + Decimal(channel + 1) + u", " + Decimal(static_cast<int32_t>(total)) +
                           u" samples to analyse.");
    logged = true;
  }
  if (logged) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    AppendLog(logPath, u"Analysis finished. Ch = " + Decimal(channel + 1) + u", " + Decimal(static_cast<int32_t>(total)) +
                           u" samples in " + Ascii(text) + u" s.");
  }
  return true;
}

void LogFailure(const WatcherConfig &config, int32_t channel, int32_t code) {
  AppendLog(config.logPath, u"Load ust failure. Ch = " + Decimal(channel + 1) + u", Error code = " + Decimal(code) + u".");
  AppendLog(config.logPath, u" ust path = " + std::u16string(config.settings.ustPath[channel]));
}

// Channel k's project, loaded, converted and analysed, or null with `result` saying why
// (or with result SORLIB_OK when the watcher was asked to stop).
SorLibProject LoadProject(const WatcherConfig &config, int32_t k, int32_t &result) {
  SorLibProject project = nullptr;
  int32_t r = SorLibCreateProject(&project);
  struct Unless {  // frees a project that never got published
    SorLibProject &p;
    ~Unless() {
      if (p) SorLibDeleteProject(p);
    }
  } unless{project};
  const PluginSettings &settings = config.settings;
  // A pipe would block the reader, and with it the watcher and the host's tear-down, for
  // good; a folder is no score either.
  const char16_t *path = settings.ustPath[k];
  bool plainFile = !path[0] || !PathExists(path) || IsRegularFile(path);
  if (r == SORLIB_OK) r = plainFile ? SorLibLoadUstFileW(project, 0, Api(path), Api(settings.voiceRoot)) : SORLIB_ERR_UST_OPEN;
  if (!plainFile) AppendLog(config.logPath, u"The score path of Ch = " + Decimal(k + 1) + u" names a folder, pipe or device, not a file.");
  if (r == SORLIB_OK) {
    SorLibVoiceTrack track = nullptr;
    r = SorLibGetVoiceTrackHandle(project, 0, &track);
    for (int32_t j = 0; r == SORLIB_OK && j < 4; ++j) r = SorLibSetMorphingPrefixW(track, j, Api(config.affixes[k][j]));
  }
  // UTAU's note dynamics are sung unless the channel's Classic key asks for the earlier
  // sound, as the command's --classic does.
  const uint32_t options = (settings.pitchMode[k] == 1 ? 0u : SORLIB_CONVERT_PITCH_POINTS) |
                           (settings.classic[k] == 1 ? 0u : SORLIB_CONVERT_NOTE_DYNAMICS);
  if (r == SORLIB_OK) r = _SorLibConvertVoiceTrack(project, 0, options);
  if (r == SORLIB_OK && !AnalyseToEnd(project, r, config.logPath, k)) {
    result = SORLIB_OK;  // stopped for the tear-down
    return nullptr;
  }
  // Some samples have no analysis: their notes stay silent, the others sing; the log
  // says so, and the next change of the score tries them again.
  if (r == SORLIB_ERR_ANALYSIS_CREATE) {
    AppendLog(config.logPath, u"Analysis incomplete. Ch = " + Decimal(k + 1) + u", Error code = " + Decimal(r) +
                                  u": notes whose sample has no analysis file stay silent.");
    r = SORLIB_OK;
  }
  result = r;
  if (r != SORLIB_OK) return nullptr;
  SorLibProject loaded = project;
  project = nullptr;
  return loaded;
}

// An instance's stream of a loaded project. The first one makes the project ready (it
// reads the analysis data): done here, the audio thread never reads a file or
// allocates. Later ones only read the project, while other instances sing from it.
ChannelStream *MakeStream(SorLibProject project, int32_t &result) {
  std::unique_ptr<ChannelStream> stream(new ChannelStream());
  stream->stream = nullptr;
  stream->buffer = new double[2 * static_cast<size_t>(kRenderFrames)]();
  stream->recent = new float[kRenderFrames]();
  stream->recentEnd = 0;
  stream->recentLength = 0;
  stream->preRollSet = false;
  stream->owner.store(-1);
  result = SorLibCreateRenderStream(project, &stream->stream);
  if (result != SORLIB_OK) {
    delete[] stream->buffer;
    delete[] stream->recent;
    return nullptr;
  }
  return stream.release();
}

// Loads channel k afresh and publishes it: its project and first stream, or its failure.
void LoadChannel(const WatcherConfig &config, int32_t k, uint32_t &unnamed) {
  ChannelSlot &slot = Engine().channels[k];
  std::unique_ptr<LoadedChannel> loaded(new LoadedChannel());
  loaded->error = 0;
  loaded->project = nullptr;
  for (auto &place : loaded->streams) place.store(nullptr);
  int32_t r = SORLIB_OK;
  if (!config.settings.ustPath[k][0]) {
    // No score named: one line for all such channels, once.
    r = SORLIB_ERR_UST_OPEN;
    unnamed |= 1u << k;
  } else {
    loaded->project = LoadProject(config, k, r);
    if (!loaded->project && r == SORLIB_OK) return;  // stopped for the tear-down
    ChannelStream *stream = loaded->project ? MakeStream(loaded->project, r) : nullptr;
    if (stream) loaded->streams[0].store(stream);
    if (r != SORLIB_OK) LogFailure(config, k, r);
  }
  if (r != SORLIB_OK && loaded->project) {
    SorLibDeleteProject(loaded->project);
    loaded->project = nullptr;
  }
  loaded->error = static_cast<uint32_t>(r);
  slot.current.store(loaded.release(), std::memory_order_release);
  if (r != SORLIB_OK) {
    slot.lastError.store(static_cast<uint32_t>(r));
    return;
  }
  slot.loaded.store(1);
  AppendLog(config.logPath, u"Load ust Success. Ch = " + Decimal(k + 1) + u".");
}

// Every instance that plays channel k has a stream of it: one more where one is short.
void AddStreams(const WatcherConfig &config, int32_t k) {
  EngineState &e = Engine();
  LoadedChannel *loaded = e.channels[k].current.load(std::memory_order_acquire);
  if (!loaded || loaded->error != 0 || !loaded->project) return;
  int32_t playing = 0, streams = 0;
  for (const InstanceSlot &instance : e.instances)
    playing += instance.attached.load() != 0 && instance.channel.load() == k;
  for (auto &place : loaded->streams) {
    ChannelStream *s = place.load(std::memory_order_acquire);
    if (!s) continue;
    ++streams;
    // A claim by an instance since detached (its tag is gone) is given back.
    const int64_t owner = s->owner.load();
    if (owner >= 0) {
      const InstanceSlot &by = e.instances[owner % kMaxInstances];
      int64_t stale = owner;
      if (by.attached.load() == 0 || by.tag.load() != owner) s->owner.compare_exchange_strong(stale, -1);
    }
  }
  if (streams >= playing || streams >= kMaxInstances) return;
  int32_t r = SORLIB_OK;
  ChannelStream *stream = MakeStream(loaded->project, r);
  if (!stream) return;  // out of memory: tried again later
  // Only this thread adds; the first empty place stays empty until now.
  for (auto &place : loaded->streams) {
    if (place.load() != nullptr) continue;
    place.store(stream, std::memory_order_release);
    AppendLog(config.logPath, u"Ch = " + Decimal(k + 1) + u": a stream for one more instance is ready (" +
                                  Decimal(streams + 1) + u" in all).");
    return;
  }
}

// Frees what was replaced once no block uses it any more.
void FreeRetired(std::vector<LoadedChannel *> &retired) {
  for (size_t i = 0; i < retired.size();) {
    bool used = false;
    for (const InstanceSlot &instance : Engine().instances) used = used || instance.inUse.load() == retired[i];
    if (used) {
      ++i;
      continue;
    }
    FreeLoadedChannel(retired[i]);
    retired[i] = retired.back();
    retired.pop_back();
  }
}

// A score saved anew: the channel loads again, and beeps "loading" meanwhile.
void CheckScoreFile(const WatcherConfig &config, int32_t k, std::vector<LoadedChannel *> &retired) {
  ChannelSlot &slot = Engine().channels[k];
  int64_t stamp = 0;
  if (!ReadLastWriteTime(config.settings.ustPath[k], stamp)) return;  // unreadable: no news
  if (stamp == slot.lastWriteTime.load()) return;
  slot.lastWriteTime.store(stamp);
  LoadedChannel *old = slot.current.exchange(nullptr);
  if (old) retired.push_back(old);
  slot.loaded.store(0);
  slot.lastError.store(0);
}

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
  std::vector<LoadedChannel *> retired;
  uint32_t unnamed = 0, unnamedLogged = 0;
  for (uint32_t pass = 0; !StopRequested(); ++pass) {
    LogNotices(config, logged);
    for (int32_t k = 0; k < kChannelCount && !StopRequested(); ++k) {
      if (pass % kPassesPerFileCheck == 0) CheckScoreFile(config, k, retired);
      if (engine.channels[k].current.load() == nullptr) LoadChannel(config, k, unnamed);
    }
    if (unnamed != unnamedLogged) {
      std::u16string list;
      for (int32_t k = 0; k < kChannelCount; ++k)
        if (unnamed & ~unnamedLogged & (1u << k)) list += (list.empty() ? u"" : u", ") + Decimal(k + 1);
      AppendLog(config.logPath, u"No score is named for Ch = " + list + u".");
      unnamedLogged = unnamed;
    }
    for (int32_t k = 0; k < kChannelCount && !StopRequested(); ++k) AddStreams(config, k);
    FreeRetired(retired);
    Sleep(kPassMs);
  }
  // The audio threads are done with everything by now (the last instance is leaving).
  for (LoadedChannel *channel : retired) FreeLoadedChannel(channel);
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
