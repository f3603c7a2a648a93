// The pile scene of bench/scene.py written directly on the engine: the same
// engine calls in the same order, so that both end in the same state.
//
//   scene_bench N FRAMES   prints the frame time, the contacts per frame and
//                          the final positions, a line each body
#include <ode/ode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Drops a pile of alternating spheres and boxes onto a plane and times the simulation loop. The
// loop passes a Scene through dSpaceCollide to near_callback, which fills the contact group and
// adds to the count; the step then uses those joints and the group is emptied. Setup is outside
// the timed part, and the final positions are printed with 17 digits so that doubles can be
// compared exactly.
struct Scene {
    dWorldID world;
    dJointGroupID contacts;
    long contact_count = 0;
};

void near_callback(void* data, dGeomID g1, dGeomID g2) {
    auto* scene = static_cast<Scene*>(data);
    dContactGeom found[150];
    int n = dCollide(g1, g2, 150, found, sizeof(dContactGeom));
    for (int i = 0; i < n; ++i) {
        // Zero-filled, so surface fields not set below hold 0 instead of stack contents.
        dContact contact{};
        contact.geom = found[i];
        contact.surface.mode = dContactBounce | dContactApprox1_1 | dContactApprox1_2;
        contact.surface.mu = 0.8;
        contact.surface.bounce = 0.2;
        contact.surface.bounce_vel = 0.1;
        // The plane has no body, so dGeomGetBody gives 0 and the joint holds the other body
        // against the static environment.
        dJointAttach(dJointCreateContact(scene->world, scene->contacts, &contact), dGeomGetBody(g1),
                     dGeomGetBody(g2));
    }
    scene->contact_count += n;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 500;
    int frames = argc > 2 ? std::atoi(argv[2]) : 100;
    dInitODE2(0);
    dAllocateODEDataForThread(dAllocateMaskAll);
    Scene scene;
    scene.world = dWorldCreate();
    dWorldSetGravity(scene.world, 0, 0, -9.81);
    dWorldSetAutoDisableLinearThreshold(scene.world, 0.001);
    dWorldSetAutoDisableAngularThreshold(scene.world, 0.001);
    dWorldSetContactMaxCorrectingVel(scene.world, 1.7976931348623157e308);
    dSpaceID space = dHashSpaceCreate(nullptr);
    dSpaceSetCleanup(space, 0);
    dCreatePlane(space, 0, 0, 1, 0);
    scene.contacts = dJointGroupCreate(0);
    std::vector<dBodyID> bodies;
    int side = 1;
    while (side * side * 4 < n) ++side;
    for (int i = 0; i < n; ++i) {
        dBodyID body = dBodyCreate(scene.world);
        dMass mass;
        dGeomID geom;
        if (i % 2) {
            dMassSetBox(&mass, 500, 0.4, 0.4, 0.4);
            geom = dCreateBox(space, 0.4, 0.4, 0.4);
        } else {
            dMassSetSphere(&mass, 500, 0.2);
            geom = dCreateSphere(space, 0.2);
        }
        dBodySetMass(body, &mass);
        dGeomSetBody(geom, body);
        // With n = 500, side is 12, the first whose square times 4 reaches n. Body 150 is then in
        // layer 1, cell 6, at (3.01, 0, 0.75).
        int layer = i / (side * side), cell = i % (side * side);
        dBodySetPosition(body, 0.5 * (cell % side) + 0.01 * layer, 0.5 * (cell / side), 0.3 + 0.45 * layer);
        bodies.push_back(body);
    }
    auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < frames; ++frame) {
        // The order matters: collide makes the joints, the step consumes them, and emptying keeps
        // them out of the next frame.
        dSpaceCollide(space, &scene, near_callback);
        dWorldQuickStep(scene.world, 0.01);
        dJointGroupEmpty(scene.contacts);
    }
    auto end = std::chrono::steady_clock::now();
    double frame_us = std::chrono::duration<double, std::micro>(end - start).count() / frames;
    std::printf("frame_us %.3f\ncontacts_per_frame %.2f\n", frame_us, double(scene.contact_count) / frames);
    for (dBodyID body : bodies) {
        const dReal* p = dBodyGetPosition(body);
        std::printf("%.17g %.17g %.17g\n", p[0], p[1], p[2]);
    }
}
