// Messages to the user, and the texts they are made of.
#include <cstdio>

#include "command.h"
#include "result_text.h"

namespace cli {

void MessageV(const char *format, va_list args) {
  cli::Write(stderr, "sorane: ");
  cli::PrintV(stderr, format, args);
}

void Message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  MessageV(format, args);
  va_end(args);
  cli::Write(stderr, "\n");
}

// "(SORLIB_ERR_UST_OPEN, 37)"
std::string ResultTag(int32_t rc) { return std::string("(") + cli::ResultName(rc) + ", " + std::to_string(rc) + ")"; }

// "the score file cannot be opened (permission denied) (SORLIB_ERR_UST_OPEN, 37)": with
// the system's reason for the codes that carry one, read right after the failed call.
std::string Explain(int32_t rc) {
  std::string text = cli::ResultText(rc);
  switch (rc) {
    case SORLIB_ERR_OTO_OPEN:
    case SORLIB_ERR_PREFIX_MAP_OPEN:
    case SORLIB_ERR_CHARACTER_OPEN:
    case SORLIB_ERR_EXPORT_CREATE:
    case SORLIB_ERR_EXPORT_WRITE:
    case SORLIB_ERR_WAVE_OPEN:
    case SORLIB_ERR_UST_OPEN:
      if (const int32_t reason = SorLibGetSystemReason(nullptr); reason != SORLIB_REASON_NONE)
        text = text + " (" + SorLibGetSystemReasonText(reason) + ")";
      break;
    default: break;
  }
  return text + " " + ResultTag(rc);
}

std::optional<Text16> ToLibraryText(const std::string &utf8, const char *what) {
  std::optional<Text16> text = cli::Utf8ToUtf16(utf8);
  if (!text) Message("%s '%s' is not valid UTF-8, so it has no UTF-16 form for the library", what, utf8.c_str());
  return text;
}

// "1:02.5": minutes and seconds, to a tenth.
std::string Clock(uint32_t frames) {
  const uint32_t tenths = static_cast<uint32_t>(static_cast<uint64_t>(frames) * 10 / 44100);
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02u.%u", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

}  // namespace cli
