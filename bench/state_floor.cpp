// The engine-side floor of a world snapshot: the same copies that
// World.saveState and World.restoreState make for each body, with nothing
// else (no checks, no bytes object), for bench/state.py to time beside them
// in one process.  Built as a shared library by the CMake target
// state_floor.
#include <ode/ode.h>

#include <cstring>
#include <vector>

namespace {

constexpr int reals = 3 + 4 + 12 + 4 * 3;

dWorldID world;
std::vector<dBodyID> bodies;
std::vector<dReal> saved;

}  // namespace

extern "C" {

void floor_setup(int n) {
    dInitODE2(0);
    world = dWorldCreate();
    for (int i = 0; i < n; ++i) {
        dBodyID b = dBodyCreate(world);
        dBodySetPosition(b, i, 0.5 * i, 1);
        dBodySetLinearVel(b, 0.1, 0.2, 0.3);
        bodies.push_back(b);
    }
    saved.resize(bodies.size() * (reals + 1));
}

void floor_save() {
    dReal* out = saved.data();
    for (dBodyID b : bodies) {
        std::memcpy(out, dBodyGetPosition(b), 3 * sizeof(dReal));
        std::memcpy(out + 3, dBodyGetQuaternion(b), 4 * sizeof(dReal));
        std::memcpy(out + 7, dBodyGetRotation(b), 12 * sizeof(dReal));
        std::memcpy(out + 19, dBodyGetLinearVel(b), 3 * sizeof(dReal));
        std::memcpy(out + 22, dBodyGetAngularVel(b), 3 * sizeof(dReal));
        std::memcpy(out + 25, dBodyGetForce(b), 3 * sizeof(dReal));
        std::memcpy(out + 28, dBodyGetTorque(b), 3 * sizeof(dReal));
        out[31] = dBodyIsEnabled(b);
        out += reals + 1;
    }
}

void floor_restore() {
    const dReal* in = saved.data();
    for (dBodyID b : bodies) {
        std::memcpy(const_cast<dReal*>(dBodyGetQuaternion(b)), in + 3, 4 * sizeof(dReal));
        std::memcpy(const_cast<dReal*>(dBodyGetRotation(b)), in + 7, 12 * sizeof(dReal));
        dBodySetPosition(b, in[0], in[1], in[2]);
        dBodySetLinearVel(b, in[19], in[20], in[21]);
        dBodySetAngularVel(b, in[22], in[23], in[24]);
        dBodySetForce(b, in[25], in[26], in[27]);
        dBodySetTorque(b, in[28], in[29], in[30]);
        if ((in[31] != 0) != (dBodyIsEnabled(b) != 0)) {
            if (in[31] != 0) dBodyEnable(b); else dBodyDisable(b);
        }
        in += reals + 1;
    }
}

}
