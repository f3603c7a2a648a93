#include "state/counters.h"

#include "module/engine.h"
#include "module/errors.h"

namespace kavrel::state {

namespace {

// Byte offsets from the torque accumulator (dBodyGetTorque) of this engine
// release, double precision.
constexpr std::ptrdiff_t idle_time_at = 64;
constexpr std::ptrdiff_t idle_steps_at = 72;
constexpr std::ptrdiff_t average_samples_at = 76;
constexpr std::ptrdiff_t time_left_at = 96;
constexpr std::ptrdiff_t steps_left_at = 104;
constexpr std::ptrdiff_t linear_samples_at = 112;
constexpr std::ptrdiff_t angular_samples_at = 120;
constexpr std::ptrdiff_t sample_counter_at = 128;
constexpr std::ptrdiff_t samples_ready_at = 132;

template <class T>
T* field(dBodyID b, std::ptrdiff_t at) noexcept {
    // The accumulator is the body's own storage, returned const.
    char* base = reinterpret_cast<char*>(const_cast<dReal*>(dBodyGetTorque(b)));
    return reinterpret_cast<T*>(base + at);
}

Counters counters_at(dBodyID b) noexcept {
    return {field<dReal>(b, time_left_at),       field<int>(b, steps_left_at),
            field<dVector3*>(b, linear_samples_at), field<dVector3*>(b, angular_samples_at),
            field<unsigned>(b, sample_counter_at), field<int>(b, samples_ready_at)};
}

// Distinct values through the public setters, read back where they are
// expected; then one idle step of a body held by a joint (the engine never
// lets a free body sleep), which must count as the engine's step does.
bool layout_holds() {
    engine::ready_this_thread();
    dWorldID w = dWorldCreate();
    dWorldSetGravity(w, 0, 0, 0);
    dBodyID b = dBodyCreate(w);
    dJointID j = dJointCreateBall(w, nullptr);
    dJointAttach(j, b, nullptr);
    dBodySetAutoDisableFlag(b, 1);
    dBodySetAutoDisableTime(b, 0.375);
    dBodySetAutoDisableSteps(b, 1234567);
    dBodySetAutoDisableAverageSamplesCount(b, 3);
    dBodyEnable(b);
    Counters c = counters_at(b);
    bool holds = *field<dReal>(b, idle_time_at) == dBodyGetAutoDisableTime(b) &&
                 *field<int>(b, idle_steps_at) == dBodyGetAutoDisableSteps(b) &&
                 static_cast<int>(*field<unsigned>(b, average_samples_at)) ==
                     dBodyGetAutoDisableAverageSamplesCount(b) &&
                 *c.time_left == 0.375 && *c.steps_left == 1234567 && *c.sample_counter == 0 &&
                 *c.samples_ready == 0 && *c.linear_samples != nullptr && *c.angular_samples != nullptr;
    if (holds) {
        // Three samples: the first is not enough to judge, so the body counts
        // as moving and its counters start again.
        *c.time_left = 0.5;
        dWorldStep(w, 0.125);
        holds = *c.time_left == 0.375 && *c.steps_left == 1234567 && *c.sample_counter == 1 &&
                *c.samples_ready == 0;
    }
    if (holds) {
        // One sample: the body is idle at once and counts down.
        dBodySetAutoDisableAverageSamplesCount(b, 1);
        dWorldStep(w, 0.125);
        holds = *c.time_left == 0.25 && *c.steps_left == 1234566 && *c.sample_counter == 0 &&
                *c.samples_ready == 1 && dBodyIsEnabled(b);
    }
    dJointDestroy(j);
    dBodyDestroy(b);
    dWorldDestroy(w);
    return holds;
}

}  // namespace

Counters counters_of(dBodyID b) {
    static const bool holds = layout_holds();
    if (!holds) {
        raise(PyExc_ValueError,
              "cannot save or restore the auto-disable counters of bodies with this engine build "
              "(they are not where this Kavrel looks for them)");
    }
    return counters_at(b);
}

}  // namespace kavrel::state
