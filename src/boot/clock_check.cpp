/*
 * Sets the system clock from the configured time servers until it reads later than kClockSetAfter.
 * checkTimeLoop tests the clock before each pass, so a clock that is already set ends the loop
 * without any query. Otherwise one checkTime pass runs between pauses of kClockCheckPause, and a
 * requested stop cuts the pause short and ends the loop.
 */
#include "boot/clock_check.hpp"

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "utils/sntp.hpp"

namespace agent::boot {

void checkTime() {
  for (const std::string& server : Services().ntpServers) {
    auto offset = utils::QueryClockOffset(server, kTimeServerTimeout);
    if (!offset) {
      log::Error("Failed to get time from NTP:", offset.error());
      continue;
    }
    // The offset is added to the current reading. A server that answers but whose time cannot be
    // applied falls through to the next server, the same as one that does not answer.
    if (utils::Error e = utils::GetClock()->SetSystemTime(utils::Now() + *offset)) {
      log::Error("Failed to set system time: " + e.Text() + "\n");
      continue;
    }
    log::Info("set system time successfully");
    return;
  }
}

void checkTimeLoop(const utils::StopToken& stop) {
  do {
    const long long now = utils::UnixNow();
    if (now > kClockSetAfter) {
      log::Info("checkTime over");
      return;
    }
    log::Error("time does not sync...", now);
    checkTime();
  } while (stop.SleepFor(kClockCheckPause));
}

utils::Thread StartClockCheck() {
  if (Setting("packtype") != "iot") return {};
  return utils::Thread("clock-check", checkTimeLoop);
}

}  // namespace agent::boot
