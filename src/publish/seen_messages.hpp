// The keys of the task messages already taken in, so a redelivery counts as a repeat. Keys
// are kept at least a day (longer than any broker redelivers) and then forgotten, so a worker
// that runs for years does not grow by every message; each is kept as a 64-bit fingerprint
// in hourly sorted lists (8 bytes a key).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace agent::publish {

inline constexpr std::chrono::hours kSeenKeep{24};
// At most this many keys (16 MiB): past it the oldest hour is forgotten early.
inline constexpr std::size_t kSeenMaxKeys = 2'000'000;

// Records the key; false when it was there already.
bool MarkSeen(const std::string& key);
// Keys held now, for tests and figures.
std::size_t SeenCount();

}  // namespace agent::publish
