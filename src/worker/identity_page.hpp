// On "iot" boxes: a one-page HTTP service showing the serial number as a QR code, so an
// installer can register the box by scanning it.
#pragma once

#include <string>

#include "utils/error.hpp"
#include "utils/stop_token.hpp"

namespace agent::worker {

inline constexpr int kIdentityPagePort = 31234;

// A 256 x 256 PNG of a QR code (error correction M) holding text.
utils::Error WriteQrPng(const std::string& text, const std::string& path);

// Writes "sncode" in the agent directory, then serves it to every request on every
// interface, retrying every 5 seconds while the port is taken, until the stop.
void listenHttpd(const utils::StopToken& stop, int port = kIdentityPagePort);

}  // namespace agent::worker
