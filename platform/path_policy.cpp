#include <array>

#include "platform/path.h"
#include "platform/text.h"

namespace sorane {

namespace {

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The device a file name stands for in every folder, or empty. Windows reads the name
// up to its first dot (the extension does not matter) and ignores spaces and dots at
// the end, so "nul", "NUL.txt", "Nul .wav" and "nul. " are all NUL.
std::u16string DeviceOfName(std::u16string_view name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
  name = name.substr(0, name.find(u'.'));
  while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
  std::u16string base;
  for (char16_t c : name) base.push_back(UpperAscii(c));
  static const std::array<std::u16string_view, 6> kNames = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (std::u16string_view known : kNames)
    if (base == known) return base;
  // COM1-COM9 and LPT1-LPT9, and the superscript digits 1-3 that Windows also counts.
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    const char16_t d = base[3];
    if ((d >= u'1' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3') return base;
  }
  return {};
}

bool RawForm(std::u16string_view p) {
  if (p.size() < 4 || !IsPathSeparator(p[0]) || !IsPathSeparator(p[3])) return false;
  return (IsPathSeparator(p[1]) && (p[2] == u'?' || p[2] == u'.')) || (p[1] == u'?' && p[2] == u'?');
}

}  // namespace

PathCheck CheckWindowsPathRules(std::u16string_view path, size_t fullUnits, size_t room) {
  PathCheck check;
  check.room = room;
  check.units = path.size();
  if (fullUnits > check.units) {
    check.units = fullUnits;
    check.withCurrentFolder = true;
  }
  const bool drive = path.size() >= 2 && path[1] == u':';
  if (path.empty()) {
    check.refusal = PathRefusal::kEmpty;
  } else if (RawForm(path)) {
    check.refusal = PathRefusal::kRawForm;
  } else if (path.find(u':', drive ? 2 : 0) != std::u16string_view::npos) {
    check.refusal = PathRefusal::kDataStream;
  } else {
    // The last name, a folder's given with a separator at its end too.
    std::u16string_view rest = path.substr(drive ? 2 : 0);
    while (!rest.empty() && IsPathSeparator(rest.back())) rest.remove_suffix(1);
    size_t from = rest.size();
    while (from > 0 && !IsPathSeparator(rest[from - 1])) --from;
    check.device = DeviceOfName(rest.substr(from));
    if (!check.device.empty()) check.refusal = PathRefusal::kDevice;
    else if (check.units + room > kMaxWindowsPathUnits) check.refusal = PathRefusal::kTooLong;
  }
  return check;
}

std::string PathPolicyText(const PathCheck &check) {
  switch (check.refusal) {
    case PathRefusal::kNone:
      return {};
    case PathRefusal::kEmpty:
      return "the path is empty";
    case PathRefusal::kRawForm:
      return "paths of the forms \\\\?\\..., \\\\.\\... and \\??\\... are not taken; give it as an ordinary path";
    case PathRefusal::kDataStream:
      return "a ':' past the drive names a hidden data stream of a file on Windows, not a file of its own";
    case PathRefusal::kDevice:
      return "it names the device " + U16ToUtf8(check.device) + ", not a file";
    case PathRefusal::kTooLong:
      break;
  }
  std::string reason = std::string(check.withCurrentFolder ? "with the current folder in front, its path is "
                                                           : "its path is ") +
                       std::to_string(check.units) + " characters long";
  if (check.units <= kMaxWindowsPathUnits)
    reason += ", and " + std::to_string(check.room) + " more are needed after it";
  return reason + "; Windows programs take paths of at most " + std::to_string(kMaxWindowsPathUnits) + " characters";
}

}  // namespace sorane
