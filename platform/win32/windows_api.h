// The Windows headers as the platform files use them: without the min/max macros and
// the rarely used parts, and with the helpers every file needs.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace sorane {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

inline const wchar_t *AsWide(const char16_t *s) { return reinterpret_cast<const wchar_t *>(s); }
inline std::u16string FromWide(const wchar_t *s) {
  return s ? std::u16string(reinterpret_cast<const char16_t *>(s)) : std::u16string();
}

// The wide path the system's calls are given: "/" becomes "\". False (the path is
// refused) for null or empty, for 260 units or more (what MAX_PATH leaves room for,
// the same limit as the engine's records), and for the "\\?\", "\\.\" and "\??\" forms,
// which skip the system's own path checks and reach devices and long paths.
bool WidePath(const char16_t *path, std::wstring &out);
// WidePath for the calls whose failure is told (OpenFile and its kind): a refused path
// is recorded as ERROR_INVALID_NAME.
bool WideOperationPath(const char16_t *path, std::wstring &out);
// Records why CreateFileW refused `wide` as a file (GetLastError, read first): a folder,
// which the system refuses as access denied, is told as a folder.
void RecordOpenFailure(const std::wstring &wide);

// A known folder of the shell (FOLDERID_*) in the engine's form; empty when the
// system has none for this user.
std::u16string KnownFolder(const GUID &id);

}  // namespace sorane
