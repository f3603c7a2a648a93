// The state layer: world snapshots and the engine's random seed (above the
// subsystems, below the module initialisation).
#pragma once

#include "dynamics/world.h"
#include "module/extensions.h"

namespace kavrel {

namespace state {

Ref save_state(World& world);
void restore_state(World& world, PyObject* snapshot);

// The engine's one random sequence, which orders quickStep's constraints.
Ref rand_get_seed();
void rand_set_seed(PyObject* seed);

}  // namespace state

// World.saveState and World.restoreState.
extern const ClassExtension world_state_extension;

}  // namespace kavrel
