// Memory of rendering a song: the bytes the voice tracks' analysis stores hold per
// analysis frame and in all, and the process's peak resident memory while the song is
// rendered, the analysis already done. Several channels (the plug-in's eight, each a
// project of its own) can render the same song side by side in memory.
//
//   render_memory_bench [SCORE VOICE_ROOT] [--morph] [--channels N] [--dump FILE]
//
// Without a score it sings the demo song. The voice root is copied to a temporary folder
// first, since the analysis writes its files beside the samples. --morph gives slot 1
// the same bank, as a two-voice blend holds both; --dump writes the first channel's
// output doubles, to compare two builds sample for sample.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/project.h"
#include "include/sorlib.h"
#include "synthesis/analysis_store.h"
#include "synthesis/synth_context.h"

namespace {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); 0 when not there.
int64_t statusBytes(const char *field) {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int64_t kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atoll(line + n + 1);
  std::fclose(f);
  return kb * 1024;
}

// Starts the peak anew from the present size, so that the analysis run's peak is not
// counted as the render's.
void resetPeak() {
  std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char **argv) {
  std::string score = std::string(SORANE_SOURCE_DIR) + "/demo/song/demo.ust";
  std::string root = std::string(SORANE_SOURCE_DIR) + "/demo/voice";
  bool morph = false;
  int channels = 1;
  std::string dump;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--morph") {
      morph = true;
    } else if (arg == "--channels" && i + 1 < argc) {
      channels = std::atoi(argv[++i]);
    } else if (arg == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() == 2) {
    score = positional[0];
    root = positional[1];
  } else if (!positional.empty() || channels < 1 || channels > 64) {
    std::fprintf(stderr, "usage: %s [SCORE VOICE_ROOT] [--morph] [--channels N] [--dump FILE]\n", argv[0]);
    return 2;
  }

  char tmpl[] = "/tmp/sorane-memory-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path copy = std::filesystem::path(tmpl) / "voice";
  std::error_code error;
  std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive, error);
  if (error) {
    std::fprintf(stderr, "cannot copy %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }

  std::vector<SorLibProject> projects(static_cast<size_t>(channels), nullptr);
  for (SorLibProject &project : projects) {
    SorLibVoiceTrack track = nullptr;
    if (SorLibCreateProject(&project) != SORLIB_OK || SorLibGetVoiceTrackHandle(project, 0, &track) != SORLIB_OK ||
        SorLibLoadUstFileA(project, 0, score.c_str(), copy.c_str()) != SORLIB_OK) {
      std::fprintf(stderr, "cannot load %s\n", score.c_str());
      return 1;
    }
    if (morph) {
      char folder[1024];
      if (SorLibGetVoiceA(project, 0, 0, folder, sizeof folder) != SORLIB_OK ||
          SorLibSetVoiceA(project, 0, 1, folder) != SORLIB_OK) {
        std::fprintf(stderr, "cannot set the second voice\n");
        return 1;
      }
    }
    if (SorLibConvertVoiceTrack(track, 1) != SORLIB_OK || SorLibStartCreatingFrqFile(project) != SORLIB_OK ||
        SorLibWaitCreatingFrqFile(project) < 0) {
      std::fprintf(stderr, "cannot convert or analyse %s\n", score.c_str());
      return 1;
    }
    if (morph) {
      for (int32_t f = 0; f < 1 << 20; ++f) SorLibSetControlPrm(track, f, SORLIB_CTRLPRM_MORPH, 0.5);
    }
  }

  const int64_t before = statusBytes("VmRSS");
  resetPeak();
  uint32_t length = 0;
  SorLibGetProjectLength(projects[0], SORLIB_UNIT_SAMPLES, &length);
  constexpr int32_t kBlock = 8820;
  std::vector<double> out(2 * kBlock);
  std::FILE *dumpFile = dump.empty() ? nullptr : std::fopen(dump.c_str(), "wb");
  const auto started = std::chrono::steady_clock::now();
  for (size_t c = 0; c < projects.size(); ++c) {
    for (uint32_t at = 0; at < length; at += kBlock) {
      const int32_t n = static_cast<int32_t>(length - at < kBlock ? length - at : kBlock);
      SorLibSynthesize(projects[c], static_cast<int32_t>(at), n, out.data());
      if (c == 0 && dumpFile) std::fwrite(out.data(), sizeof(double), 2 * static_cast<size_t>(n), dumpFile);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (dumpFile) std::fclose(dumpFile);
  const int64_t peak = statusBytes("VmHWM");

  int64_t storeBytes = 0, frames = 0, aliases = 0;
  for (SorLibProject project : projects) {
    for (const VoiceTrack &track : project->voiceTracks) {
      if (!track.synth) continue;
      for (const AnalysisStore &store : track.synth->track->store) {
        storeBytes += analysisStoreBytes(store);
        frames += analysisStoreFrames(store);
        for (int32_t a = 0; a < store.places; ++a) aliases += store.entries[a] != nullptr;
      }
    }
  }
  std::printf("song %s, %.1f s, %d channel%s%s\n", score.c_str(), length / 44100.0, channels,
              channels == 1 ? "" : "s", morph ? ", both voice slots" : "");
  std::printf("  analysis store: %lld aliases, %lld frames, %.2f MiB, %.0f bytes per frame\n",
              static_cast<long long>(aliases), static_cast<long long>(frames), mib(storeBytes),
              frames ? static_cast<double>(storeBytes) / static_cast<double>(frames) : 0.0);
  // What the same bytes per frame come to for a bank of a hundred aliases sung for 150
  // frames each (0.75 s), in one voice slot of one track.
  if (frames) std::printf("  for 100 aliases x 150 frames: %.1f MiB per voice slot\n",
                          mib(storeBytes * 15000 / frames));
  // Every store of the process that read the same rows holds one copy between them.
  const SharedAnalysisFigures shared = sharedAnalysisFigures();
  std::printf("  held once for the whole process: %lld entries, %.2f MiB (%.2f x the stores' sum)\n",
              static_cast<long long>(shared.entries), mib(shared.bytes),
              storeBytes ? static_cast<double>(shared.bytes) / static_cast<double>(storeBytes) : 0.0);
  std::printf("  rendered at %.1f x real time (the first pass reads the analysis files)\n",
              length / 44100.0 * channels / seconds);
  std::printf("  resident before rendering %.1f MiB, peak while rendering %.1f MiB (+%.1f MiB)\n", mib(before),
              mib(peak), mib(peak - before));

  for (SorLibProject project : projects) SorLibDeleteProject(project);
  std::filesystem::remove_all(tmpl, error);
  return 0;
}
