// The default values of optional parameters: one object each, made once at
// import and shared by every call that leaves the parameter out.
#pragma once

#include "module/ref.h"

namespace kavrel {

enum class Default {
    ContactGeom1,        // Contact.setContactGeomParams g1: None
    ContactGeom2,        // ... g2: None
    JointFeedbackFlag,   // Joint.setFeedback flag: 1
    JointGroup,          // joint construction jointgroup: None
    SpaceType,           // Space construction type: 0
    SphereSpace,         // GeomSphere space: None
    SphereRadius,        // ... radius: 1.0
    BoxSpace,            // GeomBox space: None
    BoxLengths,          // ... lengths: (1.0, 1.0, 1.0)
    PlaneSpace,          // GeomPlane space: None
    PlaneNormal,         // ... normal: (0, 0, 1)
    PlaneDistance,       // ... dist: 0
    CappedCylinderSpace, // GeomCCylinder space: None
    CappedCylinderRadius,  // ... radius: 0.5
    CappedCylinderLength,  // ... length: 1.0
    RaySpace,            // GeomRay space: None
    RayLength,           // ... rlen: 1.0
    TransformSpace,      // GeomTransform space: None
    TriMeshSpace,        // GeomTriMesh space: None
    StateBuffer,         // World.getPositions and the like, out: None
    ContactsPerPair,     // Space.makeContactJoints maxcontacts: 8
    BatchPart,           // WorldBatch spaces, groups, contact; step forces, torques: None
    BatchSteps,          // WorldBatch.step steps: 1
    BatchThreads,        // ... threads: 0 (every core), quick: 0
    count
};

// The default as Python source, for the signature a method shows
// (inspect.signature, help()); null where it has no literal.  Kept beside
// the values made in defaults.cpp.
constexpr const char* default_text(Default which) noexcept {
    switch (which) {
        case Default::JointFeedbackFlag: return "1";
        case Default::ContactsPerPair: return "8";
        case Default::BatchSteps: return "1";
        case Default::BatchThreads: return "0";
        case Default::BatchPart: return "None";
        case Default::SpaceType:
        case Default::PlaneDistance: return "0";
        case Default::SphereRadius:
        case Default::CappedCylinderLength:
        case Default::RayLength: return "1.0";
        case Default::CappedCylinderRadius: return "0.5";
        case Default::BoxLengths: return "(1.0, 1.0, 1.0)";
        case Default::PlaneNormal: return "(0, 0, 1)";
        case Default::ContactGeom1:
        case Default::ContactGeom2:
        case Default::JointGroup:
        case Default::SphereSpace:
        case Default::BoxSpace:
        case Default::PlaneSpace:
        case Default::CappedCylinderSpace:
        case Default::RaySpace:
        case Default::TransformSpace:
        case Default::TriMeshSpace:
        case Default::StateBuffer: return "None";
        default: return nullptr;
    }
}

// The source name of the class whose method takes the default.
const char* source_of(Default which) noexcept;

// Made in the order above, each by run(source_of(which), make), which may
// add the traceback entry of a failure; throws PyErrorSet if the
// interpreter fails.
template <class Run>
void make_default_values(Run&& run);
void make_default_value(Default which);
PyObject* default_value(Default which) noexcept;  // borrowed

template <class Run>
void make_default_values(Run&& run) {
    for (int i = 0; i < static_cast<int>(Default::count); ++i) {
        auto which = static_cast<Default>(i);
        run(source_of(which), [which] { make_default_value(which); });
    }
}

}  // namespace kavrel
