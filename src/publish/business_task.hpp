// Business tasks: the unit's script run with the task's parameters, one at a time from the
// business loop; the unit's row brought to its new state, or put back when the task fails
// and the recorded businesses restarted.
#pragma once

#include "db/records.hpp"
#include "publish/task_handlers.hpp"

namespace agent::publish {

// Runs one business task to its end; the ending step runs on every way out.
void businessHandler(Conn conn, db::Tag task);

// Records the outcome, reports it, updates or restores the unit's row and starts what
// follows (restarts, the container report). A failure with word 0 becomes 512.
void endingPublishBusiness(const Conn& conn, db::Tag& task, unsigned& word, bool failed);

}  // namespace agent::publish
