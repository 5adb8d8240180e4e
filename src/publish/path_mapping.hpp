// Where a task's unit lives on the box and which package fields describe it, by kind.
#pragma once

#include "db/records.hpp"

namespace agent::publish {

// Sets Name, DeployUrl, DeployMd5 and DeployBinMd5 from the message fields: businesses under
// the business directory, "system" units (turned into plugins) and packaged commands under
// the plugin directory; relative local paths are joined, absolute ones kept.
void transMsg2Tag(db::Tag& task);

}  // namespace agent::publish
