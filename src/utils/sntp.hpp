// Asking a time server how far the local clock is off: one SNTP exchange (version 4, UDP).
#pragma once

#include <chrono>
#include <string>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace agent::utils {

// The offset of the local clock (the replaceable one) against `server` ("host", "host:port"
// or "[v6 address]:port"; port 123 when absent): add it to the local time to get the server's.
// Waits at most `timeout` for the answer.
Result<std::chrono::system_clock::duration> QueryClockOffset(const std::string& server, Duration timeout);

}  // namespace agent::utils
