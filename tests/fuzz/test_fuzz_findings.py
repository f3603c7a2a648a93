"""What the fuzzer found, each kept as the shortest program that ended the
process before its fix; each runs in a fresh interpreter and must end
cleanly, with the refusal it now meets, if any."""

import pytest

CASES = {
    "contact joint with a zero normal": """
        w = Kavrel.World(); b = Kavrel.Body(w)
        m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m)
        j = Kavrel.ContactJoint(w, None, Kavrel.Contact())     # no normal: out of the steps
        j.attach(b, Kavrel.environment)
        w.quickStep(0.01); w.step(0.01)
        c = Kavrel.Contact(); c.setContactGeomParams((0, 0, 0), (0, 0, float("nan")), 0)
        try:
            Kavrel.ContactJoint(w, None, c)
        except ValueError as e:
            print(e)
    """,
    "contact joint asking for a first friction direction": """
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        s = Kavrel.Space(); Kavrel.GeomPlane(s)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        g = Kavrel.GeomSphere(s, 0.5); g.setBody(b)
        group = Kavrel.JointGroup()
        def near(arg, g1, g2):
            for c in Kavrel.collide(g1, g2):
                c.setMode(-1); c.setSoftCFM(1e-9)          # step() refuses a soft CFM of 0
                Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
        for _ in range(5):
            s.collide(None, near); w.quickStep(0.01); w.step(0.01); group.empty()
        print("stepped")
    """,
    "ray along a hair-thin capsule": """
        s = Kavrel.Space()
        for radius in (1e-6, 1e-9):
            try:
                Kavrel.collide(Kavrel.GeomCCylinder(s, radius, 1), Kavrel.GeomRay(s))
            except ValueError as e:
                print(e)
    """,
    "hinge-2 turned parallel by a body's rotation": """
        w = Kavrel.World(); b4 = Kavrel.Body(w); b4.setPosition((0, 0, 0.45))
        b8 = Kavrel.Body(w); b8.setPosition((2, 0, 2.45))
        j = Kavrel.Hinge2Joint(w); j.attach(b4, b8)
        b4.setRotation((0, -1, 0, 1, 0, 0, 0, 0, 1))
        try:
            w.step(0.01)
        except ValueError as e:
            print(e)
    """,
    "hinge-2 attached to a turned body": """
        w = Kavrel.World(); a = Kavrel.Body(w); b = Kavrel.Body(w)
        a.setQuaternion((0.5, 0.5, 0.5, 0.5))
        try:
            Kavrel.Hinge2Joint(w).attach(a, b)
        except ValueError as e:
            print(e)
    """,
    "transform around a geom whose _id() names another": """
        s = Kavrel.Space(1); x5 = Kavrel.GeomCCylinder(s, 0.3, 1)
        class S(Kavrel.GeomSphere):
            def _id(self):
                return x5._id()
        t = Kavrel.GeomTransform(s)
        try:
            t.setGeom(S(None, 0.5))
        except ValueError as e:
            print(e)
        Kavrel.collide(t, x5)
    """,
    "mesh not built yet, in a frame": """
        s = Kavrel.Space()
        Kavrel.GeomTriMesh(Kavrel.TriMeshData(), s)
        d = Kavrel.TriMeshData()
        d.build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [(0, 1, 2), (1, 3, 2)])
        Kavrel.GeomTriMesh(d, s)
        Kavrel.GeomSphere(s, 0.3)
        t = Kavrel.GeomTransform(s); t.setGeom(Kavrel.GeomTriMesh(Kavrel.TriMeshData()))
        found = []
        s.collide(None, lambda arg, g1, g2: found.append(len(Kavrel.collide(g1, g2))))
        print(sorted(found))
    """,
    "a ray through a point of a sphere": """
        ray = Kavrel.GeomRay(None, 3)
        ray.set((1, 2, 3), (0, 0, 1))
        for radius in (1e-6, 1e-300):
            try:
                sphere = Kavrel.GeomSphere(None, radius)
                sphere.setPosition((1, 2, 3))
                Kavrel.collide(ray, sphere)
            except ValueError as e:
                print(e)
    """,
    "a jointed step of 1e-300 s": """
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        b = Kavrel.Body(w); b.setPosition((1, 0, 1.45))
        Kavrel.BallJoint(w).attach(b, None)
        w.quickStep(0.01)
        try:
            w.step(1e-300)
        except ValueError as e:
            print(e)
    """,
    "a contact a light year deep": """
        w = Kavrel.World(); b = Kavrel.Body(w); b.setPosition((1, 0, 1.45))
        c = Kavrel.Contact(); c.setContactGeomParams((0, 1, 0), (0.1, -0.2, 0.3), 1e300)
        try:
            Kavrel.ContactJoint(w, None, c).attach(Kavrel.environment, b)
        except ValueError as e:
            print(e)
        Kavrel.FixedJoint(w).attach(Kavrel.environment, b)
        w.step(0.01)
    """,
    "a count that never ends": """
        w = Kavrel.World()
        try:
            w.setQuickStepNumIterations(2 ** 31 - 1)
        except ValueError as e:
            print(e)
    """,
    "a contact made twice, once with a soft CFM of 0": """
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        Kavrel.GeomBox(s, (1, 1, 1)).setBody(b)
        group = Kavrel.JointGroup()
        def near(arg, g1, g2):
            for c in Kavrel.collide(g1, g2):
                Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
                c.setMode(Kavrel.ContactSoftCFM)
                Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
        s.collide(None, near)
        before = b.getPosition(), b.getQuaternion(), b.getLinearVel()
        try:
            for _ in range(200):
                w.step(0.005)
        except ValueError as e:
            print(e)
        assert (b.getPosition(), b.getQuaternion(), b.getLinearVel()) == before
        for _ in range(200):
            w.quickStep(0.005)
    """,
    "a light box at the CFM floor": """
        w = Kavrel.World(); w.setGravity((0, 0, -9.81)); w.setCFM(1e-15)
        s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setBox(1e-3, 0.5, 0.5, 0.5); b.setMass(m)
        Kavrel.GeomBox(s, (0.5, 0.5, 0.5)).setBody(b); b.setPosition((0, 0, 0.29))
        group = Kavrel.JointGroup()
        def near(arg, g1, g2):
            for c in Kavrel.collide(g1, g2):
                Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
        try:
            for _ in range(100):
                s.collide(None, near); w.step(0.01); group.empty()
        except ValueError as e:
            print(e)
        w.setCFM(1e-10)
        for _ in range(100):
            group.empty(); s.collide(None, near); w.step(0.01)
        assert abs(b.getPosition()[2] - 0.25) < 1e-3, b.getPosition()
    """,
    "redundant contacts at the default CFM": """
        # a box on a plane (four corners), a pile, and every contact made twice
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        bodies = []
        for i in range(6):
            b = Kavrel.Body(w); m = Kavrel.Mass(); m.setBox(1000, 0.5, 0.5, 0.5); b.setMass(m)
            Kavrel.GeomBox(s, (0.5, 0.5, 0.5)).setBody(b); b.setPosition((0.1 * (i % 2), 0, 0.25 + 0.5 * i))
            bodies.append(b)
        group = Kavrel.JointGroup()
        def near(arg, g1, g2):
            for c in Kavrel.collide(g1, g2):
                for _ in range(arg):
                    Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
        for copies in (1, 2):
            for _ in range(100):
                s.collide(copies, near); w.step(0.01); group.empty()
        assert abs(bodies[0].getPosition()[2] - 0.25) < 0.01, bodies[0].getPosition()
    """,
    "a step of 1e300 s under gravity, then a collision": """
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        s = Kavrel.Space()
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        box = Kavrel.GeomBox(s); box.setBody(b)
        for step in (w.quickStep, w.step):
            try:
                step(1e300)
            except ValueError as e:
                print(e)
        assert b.getPosition() == (0, 0, 0.45)
        Kavrel.collide(box, Kavrel.GeomSphere(s, 3))
    """,
    "a hinge and a slider on the same bodies, a step of 1e300 s": """
        w = Kavrel.World()
        a = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); a.setMass(m); a.setPosition((1, 0, 1.45))
        b = Kavrel.Body(w); b.setMass(m); b.setPosition((2, 0, 2.45))
        joints = [Kavrel.SliderJoint(w), Kavrel.HingeJoint(w), Kavrel.BallJoint(w)]
        joints[0].attach(b, a); joints[1].attach(a, b); joints[2].attach(a, Kavrel.environment)
        try:
            w.step(1e300)
        except ValueError as e:
            print(e)
        w.step(0.01)
    """,
    "a hinge-2 anchor set after a geom's rotation turned the axes parallel": """
        w = Kavrel.World(); a = Kavrel.Body(w); a.setPosition((0, 0, 0.45))
        b = Kavrel.Body(w); b.setPosition((2, 0, 2.45))
        j = Kavrel.Hinge2Joint(w); j.attach(b, a)
        g = Kavrel.GeomCCylinder(None, 0.3, 10); g.setBody(a)
        g.setRotation((0, -1, 0, 1, 0, 0, 0, 0, 1))       # turns the body, and axis 2 with it
        try:
            j.setAnchor((0, 0, 0))
        except ValueError as e:
            print(e)
        assert j.getAnchor() == (2, 0, 2.45)
    """,
    "meshes of one triangle collided with each other": """
        one = Kavrel.TriMeshData(); one.build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
        box = Kavrel.TriMeshData()
        box.build([(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)],
                  [(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1),
                   (2, 3, 7), (2, 7, 6), (0, 2, 6), (0, 6, 4), (1, 5, 7), (1, 7, 3)])
        far = Kavrel.GeomTriMesh(one, None); far.setPosition((5, 5, 5))
        t = Kavrel.GeomTransform(None); t.setGeom(Kavrel.GeomTriMesh(one, None))
        for g1, g2 in [(Kavrel.GeomTriMesh(one, None), far), (t, far), (Kavrel.GeomTriMesh(box, None), far)]:
            try:
                Kavrel.collide(g1, g2)
            except ValueError as e:
                print(e)
        print(len(Kavrel.collide(far, Kavrel.GeomSphere(None, 9))))
    """,
    "three light bodies stacked, at a CFM of 1": """
        w = Kavrel.World(); w.setGravity((0, 0, -9.81)); w.setCFM(1)
        s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        bodies = []
        for i in range(3):
            b = Kavrel.Body(w); m = Kavrel.Mass()
            if i % 2:
                m.setSphere(1e-7, 0.3); g = Kavrel.GeomSphere(s, 0.3)
            else:
                m.setBox(1e-7, 0.5, 0.5, 0.5); g = Kavrel.GeomBox(s, (0.5, 0.5, 0.5))
            b.setMass(m); g.setBody(b); b.setPosition((0.1 * (i % 3), 0.05 * i, 0.3 + 0.55 * i))
            bodies.append(b)
        group = Kavrel.JointGroup()
        def near(arg, g1, g2):
            for c in Kavrel.collide(g1, g2):
                Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
        try:
            for _ in range(300):
                s.collide(None, near); w.step(0.01); group.empty()
        except ValueError as e:
            print(e)
        for _ in range(50):
            group.empty(); s.collide(None, near); w.quickStep(0.01)
    """,
}


@pytest.mark.parametrize("name", CASES)
def test_finding_stays_fixed(isolated, name):
    isolated(CASES[name])
