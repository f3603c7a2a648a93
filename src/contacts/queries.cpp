// Queries that read many things at once, for near callbacks, sensors and
// rewards: the contacts the native pass made for a group, the feedback of
// many joints, and whether two bodies are joined.
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "contacts/contact.h"
#include "module/buffer.h"

namespace kavrel {

namespace {

// A writable C-contiguous float64 or int64 buffer of rows of `width`.
template <class Item>
Item* rows_for_writing(BufferView& view, PyObject* out, Py_ssize_t width, Py_ssize_t count, const char* name) {
    // Item decides which buffer format is accepted. Anything other than double falls to the int64
    // branch, so instantiating this with a third type would still ask for int64 items.
    constexpr Items wanted = std::is_same_v<Item, double> ? Items::float64 : Items::int64;
    constexpr const char* kind = std::is_same_v<Item, double> ? "float64 (format 'd')" : "int64 (format 'q')";
    Py_ssize_t rows = 0;
    // The tests run left to right and stop at the first failure, so the view is inspected only
    // after acquire has succeeded, and rows is meaningful only once rows_of has accepted the
    // width.
    if (!view.acquire(out) || items_of(view.view()) != wanted || !rows_of(view.view(), width, rows)) {
        raise(PyExc_TypeError, "%s must be a writable C-contiguous buffer of %s, rows of %zd", name, kind, width);
    }
    if (!view.writable()) raise(PyExc_TypeError, "%s must be a writable buffer, not read-only", name);
    // A buffer with more rows than needed is accepted. The callers fill the first count rows and
    // leave the rest as they were, which lets one large array be reused between calls.
    if (rows < count) raise(PyExc_ValueError, "%s has room for %zd rows, %zd are needed", name, rows, count);
    return static_cast<Item*>(view.data());
}

// The jointed-body argument of the connection queries: the engine needs two
// bodies of a world, which no other thread works on (a batch's workers make
// and destroy contact joints, changing the bodies' joint lists).
dBodyID engine_body(Body& body) {
    if (body.body_id == nullptr) raise(PyExc_ValueError, "the environment is joined to no body the engine can tell");
    return body.handle();
}

struct KindEntry {
    PyTypeObject* type;
    int engine_type;
};

// Translates a Python joint class into the engine's joint type number. A subclass defined in
// Python counts as the class it derives from, since PyType_IsSubtype also holds for descendants of
// an entry.
int engine_joint_type(PyObject* kind) {
    static const KindEntry kinds[] = {
        {&BallJoint::type, dJointTypeBall},           {&HingeJoint::type, dJointTypeHinge},
        {&SliderJoint::type, dJointTypeSlider},       {&UniversalJoint::type, dJointTypeUniversal},
        {&Hinge2Joint::type, dJointTypeHinge2},       {&FixedJoint::type, dJointTypeFixed},
        {&ContactJoint::type, dJointTypeContact},     {&AMotor::type, dJointTypeAMotor},
        {&PRJoint::type, dJointTypePR},               {&PUJoint::type, dJointTypePU},
        {&PistonJoint::type, dJointTypePiston},       {&LMotor::type, dJointTypeLMotor},
        {&Plane2DJoint::type, dJointTypePlane2D},     {&DBallJoint::type, dJointTypeDBall},
        {&DHingeJoint::type, dJointTypeDHinge},       {&TransmissionJoint::type, dJointTypeTransmission},
    };
    if (PyType_Check(kind)) {
        for (const KindEntry& entry : kinds) {
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(kind), entry.type)) return entry.engine_type;
        }
    }
    // Reached for an object that is no class at all as well as for a class that derives from none
    // of the entries.
    raise(PyExc_ValueError, "kind must be a joint class (ContactJoint, HingeJoint...), not %R", kind);
}

}  // namespace

Flag are_connected(Body& body1, Body& body2) { return {dAreConnected(engine_body(body1), engine_body(body2))}; }

// Tells whether the bodies share a joint of some type other than kind. With ContactJoint as kind,
// two bodies held by a hinge and a contact are connected, while two held by contacts alone are
// not.
Flag are_connected_excluding(Body& body1, Body& body2, PyObject* kind) {
    int type = engine_joint_type(kind);
    return {dAreConnectedExcluding(engine_body(body1), engine_body(body2), type)};
}

// Writes one row per contact of the group and returns the number of rows. Both buffers are checked
// against that number before anything is written, so a buffer that is too small raises with its
// contents untouched.
int read_contacts(World& world, JointGroup& group, PyObject* out, PyObject* geoms, PyObject* geomlist) {
    world.handle();
    std::vector<const dContactGeom*> found = native_contacts_of(world, &group);
    auto count = static_cast<Py_ssize_t>(found.size());
    // Both views are declared at function level because rows and ids point into their memory until
    // the last loop ends.
    BufferView values, pairs;
    double* rows = rows_for_writing<double>(values, out, 7, count, "out");
    long long* ids = geoms == Py_None ? nullptr : rows_for_writing<long long>(pairs, geoms, 2, count, "geoms");
    std::unordered_map<dGeomID, long long> index;
    bool listed = geomlist != Py_None;  // by identity: an array compared with None is an array
    if (ids != nullptr && listed) {
        Ref list = Ref::check(PySequence_Tuple(geomlist));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(list.get()); ++i) {
            // emplace keeps an existing entry, so a geom listed twice gets its first position: in
            // (a, b, a), a is 0 and b is 1.
            index.emplace(geom_handle(PyTuple_GET_ITEM(list.get(), i)), i);
        }
    }
    // Without a list a geom is named by its engine handle as an integer. With one it is named by
    // its position, or -1 when it is not in the list.
    auto name = [&](dGeomID g) -> long long {
        if (!listed) return static_cast<long long>(reinterpret_cast<std::intptr_t>(g));
        auto at = index.find(g);
        return at == index.end() ? -1 : at->second;
    };
    for (Py_ssize_t i = 0; i < count; ++i) {
        const dContactGeom& c = *found[i];
        // Contact 2 starts at item 14: the position takes columns 0 to 2, the normal 3 to 5 and
        // the depth 6.
        double* row = rows + 7 * i;
        std::copy_n(c.pos, 3, row);
        std::copy_n(c.normal, 3, row + 3);
        row[6] = c.depth;
        if (ids != nullptr) {
            ids[2 * i] = name(c.g1);
            ids[2 * i + 1] = name(c.g2);
        }
    }
    return static_cast<int>(count);
}

void read_feedbacks(PyObject* joints, PyObject* out) {
    Ref list = Ref::check(PySequence_Tuple(joints));
    Py_ssize_t n = PyTuple_GET_SIZE(list.get());
    // The feedback pointers are gathered for the whole sequence before the buffer is opened, so a
    // wrong object among the joints raises before a row is written.
    std::vector<const dJointFeedback*> feedback(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Joint& joint = instance_argument<Joint>(PyTuple_GET_ITEM(list.get(), i), "joints");
        feedback[i] = dJointGetFeedback(joint.handle());
    }
    BufferView view;
    double* rows = rows_for_writing<double>(view, out, 12, n, "out");
    for (Py_ssize_t i = 0; i < n; ++i) {
        double* row = rows + 12 * i;
        if (feedback[i] == nullptr) {
            // The engine returns null for a joint that was given no feedback record. NaN keeps
            // such a row distinct from a joint that really carries zero force.
            std::fill_n(row, 12, std::nan(""));
            continue;
        }
        // Columns run force and torque on the first body, then force and torque on the second, so
        // joint 1 fills items 12 to 23.
        std::copy_n(feedback[i]->f1, 3, row);
        std::copy_n(feedback[i]->t1, 3, row + 3);
        std::copy_n(feedback[i]->f2, 3, row + 6);
        std::copy_n(feedback[i]->t2, 3, row + 9);
    }
}

}  // namespace kavrel
