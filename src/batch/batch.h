// WorldBatch: many worlds stepped together on the module's threads.
#pragma once

#include "dynamics/world.h"
#include "module/classes.h"

namespace kavrel {

struct WorldBatch {
    PyObject_HEAD
    Field worlds;  // tuple of World
    Field bodies;  // tuple of tuples of Body, one per world, of one length
    Field spaces;  // tuple of Space, or None
    Field groups;  // tuple of JointGroup, or None
    dContact surface;  // the contact template, in the engine's numbering
    int most;          // contacts a pair

    static constexpr ClassMeta<WorldBatch> meta{"Kavrel.WorldBatch", "batch", true};
    static constexpr std::array fields{&WorldBatch::worlds, &WorldBatch::bodies, &WorldBatch::spaces,
                                       &WorldBatch::groups};
    static PyTypeObject type;
    static const StepFunction create;
    static void destroy(WorldBatch& self) noexcept;
};

}  // namespace kavrel
