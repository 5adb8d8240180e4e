// Boxes without a battery-backed clock start long in the past, and every TLS handshake fails
// until the clock is right: on "iot" boxes both roles ask time servers (setting
// `ntp.servers`) every 10 seconds until the clock reads past a fixed date.
#pragma once

#include <chrono>

#include "utils/stop_token.hpp"
#include "utils/thread.hpp"

namespace agent::boot {

// A clock reading later than this (Unix seconds; 2025-01-01 00:00 in UTC+8) counts as set.
inline constexpr long long kClockSetAfter = 1735660800;
inline constexpr std::chrono::seconds kClockCheckPause{10};
inline constexpr std::chrono::seconds kTimeServerTimeout{5};

// One pass over the time servers: the first that answers sets the clock.
void checkTime();
// Checks until the clock is set (or a stop is requested).
void checkTimeLoop(const utils::StopToken& stop);
// The loop on a thread of its own on "iot" boxes; an idle thread object elsewhere.
utils::Thread StartClockCheck();

}  // namespace agent::boot
