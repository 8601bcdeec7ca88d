/*
 * Defines the single state object that process() hands out.
 */
#include "core/process_state.hpp"

namespace tarnwel::detail {

constinit ImmortalState g_process;

}  // namespace tarnwel::detail
