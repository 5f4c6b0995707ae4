#include "app/constants.h"

#ifndef TAMVIK_AGENT_VERSION
#error "TAMVIK_AGENT_VERSION comes from the build (CMake sets it on this file)"
#endif

namespace tamvik {

const char* const AGENT_VERSION = TAMVIK_AGENT_VERSION;

}  // namespace tamvik
