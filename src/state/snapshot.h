// The state layer: world snapshots and the engine's random seed (above the
// subsystems, below the module initialisation).
#pragma once

#include "dynamics/world.h"
#include "joints/joint.h"
#include <vector>

#include "module/extensions.h"
#include "state/bytes.h"

namespace kavrel {

namespace state {

Ref save_state(World& world);
void restore_state(World& world, PyObject* snapshot);

// A body's dynamic state as a record of the snapshot, for the pickles: what
// it needs of the body, read once.
struct BodyInfo {
    dBodyID id;
    dGeomID first_geom;
    bool auto_disables;
    unsigned samples;  // of the auto-disable average, if it auto-disables

    static BodyInfo of(dBodyID b);
};
std::size_t body_size(const BodyInfo& body);
void write_body(Writer& out, const BodyInfo& body);
// Checks a record against the body as `body` describes it; moves past it.
// `known`: its values passed before, and only what depends on the body is
// checked.
void check_body(Reader& in, const BodyInfo& body, std::size_t i, bool known = false);
// Writes a record that check_body passed; moves past it.
void restore_body(Reader& in, const BodyInfo& body);

// A space's list made `order` (its own geoms, each once): each taken out and
// put back at the front, last first.  A space keeps the geoms that moved
// since its last pass at the front of its list, and its pass cleans only
// those; so all are cleaned first (their boxes computed, as the pass would),
// and no clean geom comes before a moved one after.
//
// A sweep-and-prune space keeps two lists, which it lists one after the
// other: the geoms moved since its last pass and the rest, to which its pass
// appends them; where one ends is not told.  It is saved with its moved
// geoms filed as its next pass would file them (file_moved), one list, and
// put back by appending each in order, filed.
void reorder_space(dSpaceID s, const std::vector<dGeomID>& order);
void file_moved(dSpaceID s);

// Raises ValueError unless the quaternion at reals 3 to 6 of a record is of
// unit length and the rotation at reals 7 to 18 (rows of 4) is its own.
void check_rotation(const char* record, std::size_t i);

// A transmission's wheel state, which the engine updates at every step
// (state/wheels.cpp): a record of wheel_state_size() bytes.  check_wheels
// refuses one the engine could not step on (ValueError naming `what` i) for
// a transmission in `mode`; restore_wheels writes one it passed.
std::size_t wheel_state_size() noexcept;
void write_wheels(Writer& out, dJointID j);
void check_wheels(Reader& in, int mode, const char* what, std::size_t i);
void restore_wheels(Reader& in, dJointID j);

// Joints pickled by the calls that placed them (state/joints.cpp): the
// placing methods are wrapped to record them, once the classes are ready.
void record_joint_placements();
Ref reduce_joint(Joint& self);
void setstate_joint(Joint& self, PyObject* state);

// The engine's one random sequence, which orders quickStep's constraints.
Ref rand_get_seed();
void rand_set_seed(PyObject* seed);

}  // namespace state

// World.saveState and World.restoreState.
extern const ClassExtension world_state_extension;
// __reduce__ and __setstate__ of every class (state/pickle.cpp).
extern const ClassExtension pickle_extensions[];
extern const std::size_t pickle_extension_count;

}  // namespace kavrel
