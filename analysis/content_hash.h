// A fast 64-bit hash of a byte stream, for telling whether a sample or an analysis file
// is still the one it was: four lanes of multiply-rotate rounds over 64-bit words (the
// structure of the xxHash family's 64-bit design), finished by the splitmix64 mixer.
// Not for security: anyone can make two files with one hash on purpose; it catches
// replaced, edited and damaged files.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A little-endian 64-bit word, on every machine: how the hash and the analysis file
// read their words, so that both mean the same bytes wherever they are read.
inline uint64_t LoadLittleEndian64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = swapped << 8 | ((v >> (8 * i)) & 0xff);
    v = swapped;
  }
  return v;
}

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
