// A fresh store, the settings map of device SN1, and reports going to the AMQP outbound
// queue only, where the test reads them.
#pragma once

#include "boot/settings.hpp"
#include "db/db_fixture.hpp"
#include "msgq/outbound.hpp"

namespace agent::db {

class ReportingFixture : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    Init();
    boot::MutableSettingsMap() = {{"Sn", "SN1"}, {"Mode", "x86"}};
    boot::SetAmqpEnabled(true);
    boot::SetMqttEnabled(false);
    while (msgq::AmqpOutbound().TryGet()) {
    }
  }
};

}  // namespace agent::db
