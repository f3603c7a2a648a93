// The piles of bench/peers.py written directly on the engine, for the row
// "engine, C++ loop": the same engine calls in the same order as Kavrel's
// native pass (Space.makeContactJoints, quickStep, empty()), so that both
// end in the same state.  It also tries what Kavrel does not offer (other
// spaces, the engine's thread pool) on the same scenes.
//
//   pile_bench [key=value ...] < start     the start: "x y z" a sphere
//
//   radius, density     of each sphere
//   walls=H             four walls at +-H around the origin (0: none)
//   erp, cfm, layer     the world's ERP, CFM and contact surface layer
//   iterations          the quick step's (the engine's default 20)
//   contacts            most contacts a pair (Space.makeContactJoints')
//   space               hash | sap | quadtree | simple
//   levels=L,H          a hash space's smallest and largest cell, 2^L and 2^H
//   warmup, steps       untimed steps, then the timed ones (1 ms each)
//   stepper             quick | dense
//   threads             the engine's pool (0: none, the caller's thread)
//   island_threads      islands stepped at once (the engine's limit)
//
// Prints "steps_per_s R", "contacts_per_step C" (the mean over every
// 100th timed step, as peers.py samples them) and the final positions.
#include <ode/ode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Pass {
    dWorldID world;
    dJointGroupID group;
    dContact surface;
    int most;
    std::vector<dContactGeom> buffer;
    int made;
};

// As Kavrel's native pass: geoms on one body, or on bodies joined by
// another joint, are left out; every contact becomes a joint.
void near_callback(void* data, dGeomID o1, dGeomID o2) {
    auto& pass = *static_cast<Pass*>(data);
    dBodyID b1 = dGeomGetBody(o1), b2 = dGeomGetBody(o2);
    if (b1 == b2) return;
    if (b1 && b2 && dAreConnectedExcluding(b1, b2, dJointTypeContact)) return;
    int n = dCollide(o1, o2, pass.most, pass.buffer.data(), sizeof(dContactGeom));
    for (int i = 0; i < n; ++i) {
        pass.surface.geom = pass.buffer[i];
        dJointAttach(dJointCreateContact(pass.world, pass.group, &pass.surface), b1, b2);
    }
    pass.made += n;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> given{
        {"radius", "0.1"},  {"density", "2387.3241463784301"},       {"walls", "0"},      {"erp", "0.2"},
        {"cfm", "1e-5"},    {"layer", "0.001"},   {"iterations", "20"}, {"contacts", "4"},
        {"space", "hash"},  {"warmup", "200"},    {"steps", "1000"},   {"stepper", "quick"},
        {"threads", "0"},   {"island_threads", "1"}, {"levels", ""}};
    for (int i = 1; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        std::string key = eq ? std::string(argv[i], std::size_t(eq - argv[i])) : "";
        if (!given.count(key)) {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
        given[key] = eq + 1;
    }
    auto number = [&](const char* key) { return std::atof(given[key].c_str()); };
    const double radius = number("radius"), walls = number("walls");
    const int warmup = int(number("warmup")), steps = int(number("steps")), threads = int(number("threads"));
    const bool dense = given["stepper"] == "dense";

    dInitODE2(0);
    dAllocateODEDataForThread(dAllocateMaskAll);
    // What Kavrel's World() sets.
    dWorldID world = dWorldCreate();
    dWorldSetAutoDisableLinearThreshold(world, 0.001);
    dWorldSetAutoDisableAngularThreshold(world, 0.001);
    dWorldSetContactMaxCorrectingVel(world, 1.7976931348623157e308);
    dWorldSetGravity(world, 0, 0, -9.81);
    dWorldSetERP(world, number("erp"));
    dWorldSetCFM(world, number("cfm"));
    dWorldSetContactSurfaceLayer(world, number("layer"));
    dWorldSetQuickStepNumIterations(world, int(number("iterations")));

    const std::string kind = given["space"];
    dSpaceID space;
    if (kind == "sap") {
        space = dSweepAndPruneSpaceCreate(nullptr, dSAP_AXES_XYZ);
    } else if (kind == "quadtree") {
        const dVector3 center{0, 0, 0, 0}, extents{4, 4, 4, 0};
        space = dQuadTreeSpaceCreate(nullptr, center, extents, 6);
    } else if (kind == "simple") {
        space = dSimpleSpaceCreate(nullptr);
    } else {
        space = dHashSpaceCreate(nullptr);
        int low, high;
        if (std::sscanf(given["levels"].c_str(), "%d,%d", &low, &high) == 2) dHashSpaceSetLevels(space, low, high);
    }
    dSpaceSetCleanup(space, 0);
    dCreatePlane(space, 0, 0, 1, 0);
    if (walls > 0) {
        for (auto [x, y] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) dCreatePlane(space, x, y, 0, -walls);
    }
    std::vector<dBodyID> bodies;
    double x, y, z;
    while (std::scanf("%lf %lf %lf", &x, &y, &z) == 3) {
        dBodyID body = dBodyCreate(world);
        dMass mass;
        dMassSetSphere(&mass, number("density"), radius);
        dBodySetMass(body, &mass);
        dGeomSetBody(dCreateSphere(space, radius), body);
        dBodySetPosition(body, x, y, z);
        bodies.push_back(body);
    }

    dThreadingImplementationID threading = nullptr;
    dThreadingThreadPoolID pool = nullptr;
    if (threads > 0) {
        threading = dThreadingAllocateMultiThreadedImplementation();
        pool = dThreadingAllocateThreadPool(threads, 0, dAllocateFlagBasicData, nullptr);
        dThreadingThreadPoolServeMultiThreadedImplementation(pool, threading);
        dWorldSetStepThreadingImplementation(world, dThreadingImplementationGetFunctions(threading), threading);
    }
    dWorldSetStepIslandsProcessingMaxThreadCount(world, unsigned(number("island_threads")));

    Pass pass{world, dJointGroupCreate(0), dContact{}, int(number("contacts")),
              std::vector<dContactGeom>(int(number("contacts"))), 0};
    pass.surface.surface.mode = 0;  // frictionless and inelastic
    pass.surface.surface.mu = 0;
    long sampled = 0, samples = 0;
    auto frame = [&] {
        pass.made = 0;
        dSpaceCollide(space, &pass, near_callback);
        dense ? dWorldStep(world, 0.001) : dWorldQuickStep(world, 0.001);
        dJointGroupEmpty(pass.group);
    };
    for (int i = 0; i < warmup; ++i) frame();
    double elapsed = 0;
    for (int i = 0; i < steps; i += 100) {
        auto start = std::chrono::steady_clock::now();
        for (int k = i; k < i + 100 && k < steps; ++k) frame();
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sampled += pass.made;
        ++samples;
    }
    std::printf("steps_per_s %.1f\ncontacts_per_step %.2f\n", steps / elapsed, samples ? double(sampled) / samples : 0.0);
    for (dBodyID body : bodies) {
        const dReal* p = dBodyGetPosition(body);
        std::printf("%.17g %.17g %.17g\n", p[0], p[1], p[2]);
    }
    if (threading) {
        dThreadingImplementationShutdownProcessing(threading);
        dThreadingFreeThreadPool(pool);
        dWorldSetStepThreadingImplementation(world, nullptr, nullptr);
        dThreadingFreeImplementation(threading);
    }
    return 0;
}
