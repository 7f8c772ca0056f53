/*
 * Hashes bytes in 32-byte stripes, so that the result depends on the bytes and their order, not on
 * how they were split between calls. StartContentHash must come first, since it sets the lanes and
 * counters that the other steps build on. AddToContentHash then mixes whole stripes into the lanes
 * and keeps the remainder pending, and FinishContentHash folds lanes, remainder and total length
 * into one value. HashBytes runs that sequence over a buffer, HashFile over a file read in pieces.
 */
#include "analysis/content_hash.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/directory.h"
#include "platform/path.h"

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;

// r must stay within 1 to 63: a shift by 64 is undefined.
inline uint64_t Rotl(uint64_t v, int r) { return v << r | v >> (64 - r); }

inline uint64_t Word(const uint8_t *p) { return LoadLittleEndian64(p); }

inline uint64_t Round(uint64_t lane, uint64_t word) { return Rotl(lane + word * kPrime2, 31) * kPrime1; }

inline void Stripe(uint64_t *lanes, const uint8_t *p) {
  lanes[0] = Round(lanes[0], Word(p));
  lanes[1] = Round(lanes[1], Word(p + 8));
  lanes[2] = Round(lanes[2], Word(p + 16));
  lanes[3] = Round(lanes[3], Word(p + 24));
}

inline uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void StartContentHash(ContentHash *hash) {
  hash->lanes[0] = kPrime1 + kPrime2;
  hash->lanes[1] = kPrime2;
  hash->lanes[2] = 0;
  hash->lanes[3] = 0 - kPrime1;
  hash->pendingBytes = 0;
  hash->total = 0;
}

// With 20 bytes pending, 50 more give 12 to complete that stripe, then one whole stripe, and leave
// 6 pending.
void AddToContentHash(ContentHash *hash, const void *data, size_t bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  hash->total += bytes;
  if (hash->pendingBytes > 0) {
    size_t take = 32 - hash->pendingBytes < bytes ? 32 - hash->pendingBytes : bytes;
    std::memcpy(hash->pending + hash->pendingBytes, p, take);
    hash->pendingBytes += static_cast<uint32_t>(take);
    p += take;
    bytes -= take;
    // Input used up without filling the stripe: going on would reset pendingBytes to 0 and lose
    // what is held.
    if (hash->pendingBytes < 32) return;
    Stripe(hash->lanes, hash->pending);
    hash->pendingBytes = 0;
  }
  for (; bytes >= 32; p += 32, bytes -= 32) Stripe(hash->lanes, p);
  std::memcpy(hash->pending, p, bytes);
  hash->pendingBytes = static_cast<uint32_t>(bytes);
}

uint64_t FinishContentHash(const ContentHash *hash) {
  // Works on a copy, so the padded stripe never enters the running state.
  uint64_t lanes[4] = {hash->lanes[0], hash->lanes[1], hash->lanes[2], hash->lanes[3]};
  if (hash->pendingBytes > 0) {
    // The last stripe zero-padded; the length below tells it from one of real zeros.
    uint8_t last[32] = {};
    std::memcpy(last, hash->pending, hash->pendingBytes);
    Stripe(lanes, last);
  }
  uint64_t h = Rotl(lanes[0], 1) + Rotl(lanes[1], 7) + Rotl(lanes[2], 12) + Rotl(lanes[3], 18);
  h ^= hash->total * kPrime3;
  return Mix(h);
}

uint64_t HashBytes(const void *data, size_t bytes) {
  ContentHash hash;
  StartContentHash(&hash);
  AddToContentHash(&hash, data, bytes);
  return FinishContentHash(&hash);
}

// Writes the outputs only on success; the size is the count of bytes hashed.
bool HashFile(const char16_t *path, uint64_t *hash, uint64_t *size) {
  // A pipe or device named like a sample would block the open or never end.
  if (!sorane::CheckRegularFile(path)) return false;
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return false;
  ContentHash state;
  StartContentHash(&state);
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) AddToContentHash(&state, buffer, got);
  // fread returns 0 at the end and on an error alike; only ferror tells them apart.
  const bool whole = !std::ferror(file);
  std::fclose(file);
  if (!whole) return false;
  *hash = FinishContentHash(&state);
  *size = state.total;
  return true;
}
