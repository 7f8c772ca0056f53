// The program runs against any libsorlib.so.3. Beyond the project functions, which
// every build has (and whose strong references keep the library a needed dependency),
// each function it calls is referenced weakly, so that a library build which lacks one
// still starts and the program can name the missing function instead of failing in
// the dynamic loader.
#pragma once

#include "sorlib.h"

#if !defined(_WIN32)
#pragma weak SorLibGetProjectLength
#pragma weak SorLibLoadUstFileW
#pragma weak SorLibGetNoteMax
#pragma weak SorLibGetNoteLyricW
#pragma weak SorLibGetNoteNum
#pragma weak SorLibGetAliasNum
#pragma weak SorLibGetNoteOffset
#pragma weak SorLibGetNoteLength
#pragma weak SorLibGetTempo
#pragma weak SorLibSetVoiceW
#pragma weak SorLibGetVoiceW
#pragma weak SorLibConvertVoiceTrack
#pragma weak SorLibStartCreatingFrqFile
#pragma weak SorLibWaitCreatingFrqFile
#pragma weak SorLibStopCreatingFrqFile
#pragma weak SorLibGetCreatingFrqFileProgress
#pragma weak SorLibExportWaveFileW

// True when the loaded library defines the function.
#define SORANE_HAVE(fn) (&(fn) != nullptr)
#else
// An import library names every function; a DLL without one fails at start-up.
#define SORANE_HAVE(fn) true
#endif
