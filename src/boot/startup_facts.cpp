/*
 * One file-local StartupFacts, read through Facts() and written through MutableFacts().
 */
#include "boot/startup_facts.hpp"

namespace agent::boot {

namespace {
StartupFacts facts;
}

const StartupFacts& Facts() { return facts; }
StartupFacts& MutableFacts() { return facts; }

}  // namespace agent::boot
