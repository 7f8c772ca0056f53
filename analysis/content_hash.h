// A fast 64-bit hash of a byte stream, for telling whether a sample or an analysis file
// is still the one it was: four lanes of multiply-rotate rounds over 64-bit words (the
// structure of the xxHash family's 64-bit design), finished by the splitmix64 mixer.
// Not for security: anyone can make two files with one hash on purpose; it catches
// replaced, edited and damaged files.
#pragma once
#include <cstddef>
#include <cstdint>

struct ContentHash {
  uint64_t lanes[4];
  uint8_t pending[32];  // bytes of a stripe not yet taken in
  uint32_t pendingBytes;
  uint64_t total;       // bytes taken in so far
};

void StartContentHash(ContentHash *hash);
void AddToContentHash(ContentHash *hash, const void *data, size_t bytes);
// The hash of everything added; the state is left as it was, so more may be added.
uint64_t FinishContentHash(const ContentHash *hash);

// The hash of one buffer.
uint64_t HashBytes(const void *data, size_t bytes);

// The hash of a whole file and its size in bytes; false when it is no regular file or
// cannot be opened or read to its end.
bool HashFile(const char16_t *path, uint64_t *hash, uint64_t *size);
