// Pairs of geoms: whether the engine's colliders can take them, and
// collide(), the engine's pairwise test, as new Contacts.
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include <pthread.h>

#include "collision/geom.h"
#include "collision/space.h"
#include "contacts/contact.h"
#include "module/engine.h"
#include "module/limits.h"

namespace kavrel {

bool has_shape(dGeomID g) {
    while (g != nullptr) {
        const GeomRules& rules = rules_of(g);
        if (rules.triangles) return rules.triangles(g) > 0;
        if (!rules.holds) return true;
        g = rules.holds(g);
    }
    return true;
}

namespace {

// The triangles of the mesh a geom is (through transforms), or -1.
int mesh_triangles(dGeomID g) {
    g = innermost(g);
    if (g == nullptr || !rules_of(g).triangles) return -1;
    return rules_of(g).triangles(g);
}

// Made here, once: the pass that finds it cannot format.
constexpr auto out_of_range = [] {
    constexpr const char head[] = "cannot collide: a geom is not a number or reaches beyond +-";
    constexpr std::size_t n = std::char_traits<char>::length(collision_range.text);
    std::array<char, sizeof head + n> text{};
    std::copy_n(head, sizeof head - 1, text.begin());
    std::copy_n(collision_range.text, n, text.begin() + sizeof head - 1);
    return text;
}();

}  // namespace

// Past this, or where a geom's size is lost next to its position, the
// colliders' products overflow or their normals come out zero, and the
// engine ends the process.  A plane's bounds are infinite by nature.
bool in_collision_range(dGeomID g) noexcept {
    if (!rules_of(g).bounded) return true;
    dReal aabb[6];
    dGeomGetAABB(g, aabb);
    for (double bound : aabb) {
        if (!(std::fabs(bound) <= collision_range.value)) return false;
    }
    return true;
}

dGeomID innermost(dGeomID g, double* reach) noexcept {
    double far = 0;
    while (g != nullptr) {
        const GeomRules& rules = rules_of(g);
        // (the engine has no position for what it cannot place)
        if (reach != nullptr && rules.engine_places) far += max_abs(dGeomGetPosition(g), 3);
        if (!rules.holds) break;
        g = rules.holds(g);
    }
    if (reach != nullptr) *reach = far;
    return g;
}

const char* uncollidable(dGeomID g1, dGeomID g2) noexcept {
    if (!in_collision_range(g1) || !in_collision_range(g2)) return out_of_range.data();
    // What a kind's own colliders cannot take.
    for (auto [self, other] : {std::pair{g1, g2}, std::pair{g2, g1}}) {
        dGeomID kind = innermost(self);
        if (kind == nullptr || !rules_of(kind).refuses) continue;
        double reach;
        innermost(self, &reach);
        if (const char* why = rules_of(kind).refuses(kind, reach, other)) return why;
    }
    // The engine's mesh against mesh test reads past a mesh of one triangle
    // (two of them end the process; against more it finds nothing).
    int n1 = mesh_triangles(g1), n2 = mesh_triangles(g2);
    if (n1 >= 0 && n2 >= 0 && (n1 == 1 || n2 == 1)) return "a mesh of one triangle cannot be collided with another mesh";
    return nullptr;
}

namespace {
// The engine's mesh colliders keep their working state in one object for the
// whole process (it is built without thread-local storage): two threads in
// them at once corrupt each other's queries (its assertions failed on a
// batch's threads).  A child of a fork gets a lock of its own.
std::mutex* mesh_colliders = new std::mutex;
[[maybe_unused]] const bool mesh_colliders_renewed_in_child =
    pthread_atfork(nullptr, nullptr, [] { mesh_colliders = new std::mutex; }) == 0;
}  // namespace

int contacts_of(dGeomID g1, dGeomID g2, int most, dContactGeom* found, int skip) {
    std::unique_lock<std::mutex> meshes;
    if (mesh_triangles(g1) >= 0 || mesh_triangles(g2) >= 0) meshes = std::unique_lock(*mesh_colliders);
    try {
        return dCollide(g1, g2, most, found, skip);
    } catch (...) {
        // The engine points a transform's geom into the transform for the
        // length of its collision: left by an exception, it stays so, and
        // neither may be destroyed.
        for (dGeomID g : {g1, g2}) {
            while (g != nullptr && rules_of(g).holds != nullptr) {
                engine::keep_for_good(g);
                g = rules_of(g).holds(g);
                if (g != nullptr) engine::keep_for_good(g);
            }
        }
        throw;
    }
}

namespace {

// A space's pairs are found by its collide() or by collide2().
dGeomID collided_geom(PyObject* geom) {
    if (PyObject_TypeCheck(geom, &Space::type)) {
        raise(PyExc_ValueError, "collide() takes two geoms, not a space: collide the space's geoms through "
                                "Space.collide() or collide2()");
    }
    return geom_of(geom);
}

}  // namespace

Ref collide(PyObject* geom1, PyObject* geom2) {
    dGeomID g1 = collided_geom(geom1);
    dGeomID g2 = collided_geom(geom2);
    constexpr int most = 150;
    dContactGeom found[most];
    Ref contacts = Ref::check(PyList_New(0));
    if (!has_shape(g1) || !has_shape(g2)) return contacts;
    if (const char* why = uncollidable(g1, g2)) raise(PyExc_ValueError, "%s", why);
    engine::ready_this_thread();
    int n = contacts_of(g1, g2, most, found);
    // Each made as Contact() makes it: the type is the module's own.
    Ref no_arguments = Ref::check(PyTuple_New(0));
    for (int i = 0; i < n; ++i) {
        Ref made = Ref::check(new_instance<Contact>(&Contact::type, no_arguments.get(), nullptr));
        self_of<Contact>(made.get()).contact_record.geom = found[i];
        require_ok(PyList_Append(contacts.get(), made.get()));
    }
    return contacts;
}

}  // namespace kavrel
