"""What the fuzzer found, each kept as the shortest program that ended the
process before its fix, and what it prints now: each runs in a fresh
interpreter and must end cleanly, with the refusals it now meets."""

import pytest

PHASE = ("cannot step: a transmission's wheel would be half a turn from where its spin takes it (the engine "
         "follows each wheel's phase from step to step: a body was moved or turned, or a wheel spins too fast "
         "for the step)")

CASES = {
    "contact joint with a zero normal": ("""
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
    """, ["the contact's position, normal and depth must be finite"]),
    "contact joint asking for a first friction direction": ("""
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
    """, ["stepped"]),
    "ray along a hair-thin capsule": ("""
        s = Kavrel.Space()
        for radius in (1e-6, 1e-9):
            try:
                Kavrel.collide(Kavrel.GeomCCylinder(s, radius, 1), Kavrel.GeomRay(s))
            except ValueError as e:
                print(e)
    """, ["radius must be at least 1e-6"]),
    "hinge-2 turned parallel by a body's rotation": ("""
        w = Kavrel.World(); b4 = Kavrel.Body(w); b4.setPosition((0, 0, 0.45))
        b8 = Kavrel.Body(w); b8.setPosition((2, 0, 2.45))
        j = Kavrel.Hinge2Joint(w); j.attach(b4, b8)
        b4.setRotation((0, -1, 0, 1, 0, 0, 0, 0, 1))
        try:
            w.step(0.01)
        except ValueError as e:
            print(e)
    """, ["cannot step: a Hinge2Joint's two axes are parallel"]),
    "hinge-2 attached to a turned body": ("""
        w = Kavrel.World(); a = Kavrel.Body(w); b = Kavrel.Body(w)
        a.setQuaternion((0.5, 0.5, 0.5, 0.5))
        try:
            Kavrel.Hinge2Joint(w).attach(a, b)
        except ValueError as e:
            print(e)
    """, ["attaching these bodies would turn the Hinge2Joint's axes parallel"]),
    "piston holding a second body alone": ("""
        w = Kavrel.World(); w.setGravity((0, 0, -9.81)); s = Kavrel.Space(1)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m)
        g = Kavrel.GeomCylinder(s, 0.3, 1); g.setBody(b); g.setPosition((0, 1, 0))
        j = Kavrel.PistonJoint(w, None)
        try:
            j.attach(Kavrel.environment, b)          # drifted off, then the step failed
        except ValueError as e:
            print(e)
        j.attach(b, Kavrel.environment)
        for _ in range(200):
            w.step(0.02)
        print([round(x, 6) + 0.0 for x in b.getPosition()])
    """, ["a PistonJoint with one body must have it first: attach(body, environment) (the engine's piston does "
          "not hold a second body alone)", "[0.0, 1.0, 0.0]"]),
    "transform around a geom whose _id() names another": ("""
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
    """, ["the geom's _id() must name its own engine geom"]),
    "mesh not built yet, in a frame": ("""
        s = Kavrel.Space()
        Kavrel.GeomTriMesh(Kavrel.TriMeshData(), s)
        d = Kavrel.TriMeshData()
        d.build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [(0, 1, 2), (1, 3, 2)])
        Kavrel.GeomTriMesh(d, s)
        Kavrel.GeomSphere(s, 0.3)
        t = Kavrel.GeomTransform(s); t.setGeom(Kavrel.GeomTriMesh(Kavrel.TriMeshData()))
        found = []
        s.collide(None, lambda arg, g1, g2: found.append(len(Kavrel.collide(g1, g2))))
        # (how many pairs a mesh never built makes depends on its bounds,
        # which the engine leaves as they were in memory)
        print(found.count(1), set(found) <= {0, 1})
    """, ["1 True"]),
    "a ray through a point of a sphere": ("""
        ray = Kavrel.GeomRay(None, 3)
        ray.set((1, 2, 3), (0, 0, 1))
        for radius in (1e-6, 1e-300):
            try:
                sphere = Kavrel.GeomSphere(None, radius)
                sphere.setPosition((1, 2, 3))
                Kavrel.collide(ray, sphere)
            except ValueError as e:
                print(e)
    """, ["radius must be at least 1e-6"]),
    "a jointed step of 1e-300 s": ("""
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        b = Kavrel.Body(w); b.setPosition((1, 0, 1.45))
        Kavrel.BallJoint(w).attach(b, None)
        w.quickStep(0.01)
        try:
            w.step(1e-300)
        except ValueError as e:
            print(e)
    """, []),
    "a contact a light year deep": ("""
        w = Kavrel.World(); b = Kavrel.Body(w); b.setPosition((1, 0, 1.45))
        c = Kavrel.Contact(); c.setContactGeomParams((0, 1, 0), (0.1, -0.2, 0.3), 1e300)
        try:
            Kavrel.ContactJoint(w, None, c).attach(Kavrel.environment, b)
        except ValueError as e:
            print(e)
        Kavrel.FixedJoint(w).attach(Kavrel.environment, b)
        w.step(0.01)
    """, ["the contact's depth must be within +-1e6"]),
    "a count that never ends": ("""
        w = Kavrel.World()
        try:
            w.setQuickStepNumIterations(2 ** 31 - 1)
        except ValueError as e:
            print(e)
    """, ["num must be at most 100000"]),
    "a contact made twice, once with a soft CFM of 0": ("""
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
    """, ["cannot step: a contact's CFM (0) is too small for the masses it couples; step() needs at least 1.34e-15 here (World.setCFM, or the contact's soft CFM), quickStep() does not"]),
    "a light box at the CFM floor": ("""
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
    """, ["cannot step: a contact's CFM (1e-15) is too small for the masses it couples; step() needs at least 7.04e-12 here (World.setCFM, or the contact's soft CFM), quickStep() does not"]),
    "redundant contacts at the default CFM": ("""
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
    """, []),
    "a step of 1e300 s under gravity, then a collision": ("""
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
    """, ["cannot step: a body would move beyond 1e150 in this step", "cannot step: a body would move beyond 1e150 in this step"]),
    "a hinge and a slider on the same bodies, a step of 1e300 s": ("""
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
    """, ["cannot step: a body would move beyond 1e150 in this step"]),
    "a hinge-2 anchor set after a geom's rotation turned the axes parallel": ("""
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
    """, ["cannot set the anchor: the Hinge2Joint's two axes are parallel"]),
    "meshes of one triangle collided with each other": ("""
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
    """, ["a mesh of one triangle cannot be collided with another mesh", "a mesh of one triangle cannot be collided with another mesh", "a mesh of one triangle cannot be collided with another mesh", "0"]),
    "a ray through a sphere at 1e100, and a capsule of the largest length": ("""
        # Far out, the sphere's radius is lost next to its position and the
        # normal comes out zero; the capsule's bounds overflow.
        s = Kavrel.Space(0)
        ball = Kavrel.GeomSphere(s, 1); ball.setPosition((1e100, 5e99, 2.5e99))
        ray = Kavrel.GeomRay(s, 1); ray.set((1e100, 5e99, 2.5e99 + 1), (0.1, 0.2, -1))
        capsule = Kavrel.GeomCCylinder(s, 0.3, 1); capsule.setParams(3, Kavrel.Infinity)
        other = Kavrel.GeomRay(None, 2)
        for pair in ((ball, ray), (capsule, other), (Kavrel.GeomPlane(None, (0, 0, 1), 0), ball)):
            try:
                Kavrel.collide(*pair)
            except ValueError as e:
                print(e)
        w = Kavrel.World(); b = Kavrel.Body(w); ball.setBody(b)
        try:
            s.makeContactJoints(w, Kavrel.JointGroup(), Kavrel.Contact())
        except ValueError as e:
            print(e)
    """, ["cannot collide: a geom is not a number or reaches beyond +-1e8", "cannot collide: a geom is not a number or reaches beyond +-1e8", "cannot collide: a geom is not a number or reaches beyond +-1e8", "cannot collide: a geom is not a number or reaches beyond +-1e8"]),
    "a geom moved in a near callback, its body's other geom in the space collided": ("""
        w = Kavrel.World(); s = Kavrel.Space(1); other = Kavrel.Space(1)
        Kavrel.GeomPlane(s, (0, 0, 1), 0)
        b = Kavrel.Body(w); b.setPosition((0, 0, 0.45))
        Kavrel.GeomCCylinder(s, 0.3, 1).setBody(b)
        far = Kavrel.GeomSphere(other, 0.5); far.setBody(b)
        def near(arg, g1, g2):
            for move in (lambda: far.setPosition((0, 1, 0)), lambda: far.setRotation((0, -1, 0, 1, 0, 0, 0, 0, 1))):
                try:
                    move()
                except ValueError as e:
                    print(e)
            far.setBody(None); far.setBody(b)  # attaching moves only the geom
        s.collide(None, near)
        assert b.getPosition() == (0, 0, 0.45)
    """, ["cannot move a body whose geom is in a space being collided", "cannot move a body whose geom is in a space being collided"]),
    "a world ERP outside 0..1 under a dense step": ("""
        # each step corrected the slider's error by more than it was: the
        # bodies diverged until the engine aborted
        w = Kavrel.World(); s = Kavrel.Space(0)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        Kavrel.GeomBox(s, (1, 1, 1)).setBody(b)
        other = Kavrel.Body(w)
        slider = Kavrel.SliderJoint(w); slider.attach(other, b)
        box = Kavrel.GeomBox(s, (0.5, 2, 0.5)); box.setBody(other); box.setPosition((0, 1, 0))
        for erp in (-1, -0.1, 1.5, 3):
            try:
                w.setERP(erp)
            except ValueError as e:
                print(e)
        for _ in range(300):
            w.step(0.01)
    """, ["erp must be between 0 and 1", "erp must be between 0 and 1", "erp must be between 0 and 1", "erp must be between 0 and 1"]),
    "three light bodies stacked, at a CFM of 1": ("""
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
    """, ["cannot step: a contact couples bodies too light (or with too little inertia) for step(); use quickStep()"]),
    "a free body pushed by a NaN force, then collided": ("""
        w = Kavrel.World(); s = Kavrel.Space()
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        capsule = Kavrel.GeomCCylinder(s, 0.3, 1); capsule.setBody(b)
        Kavrel.GeomRay(s, 3)
        b.setForce((float("nan"), 0, 0))
        w.quickStep(0.01)                                  # a free body may step to NaN
        def near(arg, g1, g2):
            try:
                Kavrel.collide(g1, g2)
            except ValueError as e:
                print(e)
        s.collide(None, near)
    """, ["cannot collide: a geom is not a number or reaches beyond +-1e8"]),
    "a surface layer of -inf": ("""
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        Kavrel.GeomBox(s, (1, 1, 1)).setBody(b)
        group = Kavrel.JointGroup()
        for layer in (-float("inf"), float("nan"), 1e300):
            try:
                w.setContactSurfaceLayer(layer)
            except ValueError as e:
                print(e)
        assert w.getContactSurfaceLayer() == 0
        def near(arg, g1, g2):
            for c in Kavrel.collide(g1, g2):
                Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
        for step in (w.step, w.quickStep):
            s.collide(None, near); step(0.1); group.empty()
    """, ["depth must be finite and within +-1e100", "depth must be finite and within +-1e100", "depth must be finite and within +-1e100"]),
    "the native pass over meshes of one triangle, and over geoms at infinity": ("""
        w = Kavrel.World(); g = Kavrel.JointGroup(); surface = Kavrel.Contact()
        meshes = Kavrel.Space()
        one = Kavrel.TriMeshData(); one.build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
        for position in ((0, 0, 0), (0.2, 0.1, 0)):
            mesh = Kavrel.GeomTriMesh(one, meshes); mesh.setBody(Kavrel.Body(w)); mesh.setPosition(position)
        far = Kavrel.Space()
        for _ in range(2):
            b = Kavrel.Body(w); b.setPosition((float("inf"), 0, 0))
            Kavrel.GeomSphere(far, 0.5).setBody(b)
        for space in (meshes, far):
            try:
                space.makeContactJoints(w, g, surface)
            except ValueError as e:
                print(e)
    """, ["a mesh of one triangle cannot be collided with another mesh", "cannot collide: a geom is not a number or reaches beyond +-1e8"]),
    "a CFM of the module's Infinity": ("""
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        Kavrel.GeomSphere(s, 0.5).setBody(b)
        group = Kavrel.JointGroup()
        try:
            w.setCFM(Kavrel.Infinity)
        except ValueError as e:
            print(e)
        def near(arg, g1, g2):
            for c in Kavrel.collide(g1, g2):
                c.setMode(Kavrel.ContactSoftCFM); c.setSoftCFM(Kavrel.Infinity)
                try:
                    Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
                except ValueError as e:
                    print(e)
                c.setSoftCFM(1e-5)
                Kavrel.ContactJoint(w, group, c).attach(g1.getBody(), g2.getBody())
        for step in (w.step, w.quickStep):
            s.collide(None, near); step(0.01); group.empty()
    """, ["cfm must be finite, at least 1e-15 and at most 1e100", "the contact's surface parameters must be finite and within +-1e100", "the contact's surface parameters must be finite and within +-1e100"]),
    "an ERP of the module's Infinity": ("""
        w = Kavrel.World()
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((2, 0, 2.45))
        j = Kavrel.FixedJoint(w); j.attach(None, b)
        try:
            w.setERP(Kavrel.Infinity)
        except ValueError as e:
            print(e)
        c = Kavrel.Contact(); c.setContactGeomParams((2, 0, 2), (0, 0, 1), 0.01)
        c.setMode(Kavrel.ContactSoftERP); c.setSoftERP(Kavrel.Infinity)
        try:
            Kavrel.ContactJoint(w, None, c)
        except ValueError as e:
            print(e)
        w.quickStep(0.01); w.step(0.01)
    """, ["erp must be between 0 and 1", "the contact's surface parameters must be finite and within +-1e100"]),
    "joints attached and anchored while a body is at NaN, then stepped once it is back": ("""
        w = Kavrel.World(); s = Kavrel.Space()
        m = Kavrel.Mass(); m.setSphere(1, 0.5)
        a = Kavrel.Body(w); a.setMass(m); a.setPosition((1, 0, 1.45))
        b = Kavrel.Body(w); b.setMass(m); b.setPosition((2, 0, 2.45))
        g = Kavrel.GeomSphere(s, 0.5); g.setBody(b)
        joints = [Kavrel.Hinge2Joint(w), Kavrel.BallJoint(w), Kavrel.SliderJoint(w), Kavrel.FixedJoint(w)]
        b.setPosition((float("nan"), 0, 0))
        for j in joints:
            try:
                j.attach(b, a)
            except ValueError as e:
                print(e)
        b.setPosition((2, 0, 2.45))
        for j in joints[1:]:
            j.attach(b, a)
        b.setPosition((float("nan"), 0, 0))
        for call in (lambda: joints[1].setAnchor((0, 0, 0)), lambda: joints[2].setAxis((0, 0, 1)), joints[3].setFixed):
            try:
                call()
            except ValueError as e:
                print(e)
        g.setPosition((0, 1, 0))                           # the geom brings the body back
        w.quickStep(0.1); w.step(0.01)
    """, ["a body of the joint has a position that is not finite", "a body of the joint has a position that is not finite", "a body of the joint has a position that is not finite", "a body of the joint has a position that is not finite", "a body of the joint has a position that is not finite", "a body of the joint has a position that is not finite", "a body of the joint has a position that is not finite"]),
    "a hinge attached while its body was 1e50 away, the body then moved back": ("""
        w = Kavrel.World(); s = Kavrel.Space()
        m = Kavrel.Mass(); m.setSphere(1, 0.5)
        a = Kavrel.Body(w); a.setMass(m); a.setPosition((1, 0, 1.45))
        b = Kavrel.Body(w); b.setMass(m); b.setPosition((1e50, 0, 0))
        g = Kavrel.GeomSphere(s, 0.5); g.setBody(b)
        joints = [Kavrel.HingeJoint(w), Kavrel.BallJoint(w)]
        for j in joints:
            j.attach(b, a)                                 # the anchors stay 1e50 out
        g.setPosition((0, 1, 0))
        for step in (w.quickStep, w.step):
            try:
                step(0.01)
            except ValueError as e:
                print(e)
        assert b.getPosition() == (0, 1, 0)
    """, ["cannot step: a joint's anchor is more than 1e7 from its body", "cannot step: a joint's anchor is more than 1e7 from its body"]),
    "a flat cylinder against a cylinder in a transform": ("""
        t = Kavrel.GeomTransform(); t.setGeom(Kavrel.GeomCylinder(None, 0.2, 0.5))
        for make in (lambda: Kavrel.GeomCylinder(None, 0.3, 1e-300), lambda: Kavrel.GeomCylinder().setParams(0.3, 1e-20)):
            try:
                Kavrel.collide(make(), t)
            except ValueError as e:
                print(e)
        print(len(Kavrel.collide(Kavrel.GeomCylinder(None, 0.3, 1e-6), t)))
    """, ["length must be at least 1e-6", "length must be at least 1e-6", "8"]),
    "a restore that puts a space's geoms back in order after a pass": ("""
        w = Kavrel.World(); b = Kavrel.Body(w)
        s = Kavrel.Space()
        g = Kavrel.GeomSphere(s, 1); g.setBody(b); g.setPosition((1, 0, 0))
        r = Kavrel.GeomRay(s, 3)
        s.collide(None, lambda *a: None)                   # both clean, then the sphere moves
        w.restoreState(w.saveState())
        s.collide(None, lambda *a: None)
        print("collided")
    """, ["collided"]),
    "a mass so small that its inverse is infinite": ("""
        w = Kavrel.World(); s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setParameters(1e-309, 0, 0, 0, 0.3, 0.3, 0.3, 0, 0, 0)
        try:
            b.setMass(m)
        except ValueError as e:
            print(e)
        Kavrel.GeomSphere(s, 0.2).setBody(b); b.setPosition((0, 0, 0.1))
        group = Kavrel.JointGroup()
        s.makeContactJoints(w, group, Kavrel.Contact()); w.quickStep(0.01)
    """, ["mass must be at least 1e-100"]),
    "mesh rebuilt while a geom on its body is collided": ("""
        w = Kavrel.World(); s = Kavrel.Space(1)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m)
        g = Kavrel.GeomCCylinder(s, 0.3, 1); g.setBody(b)
        Kavrel.GeomCCylinder(s, 0.3, 1)
        d = Kavrel.TriMeshData(); d.build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
        mesh = Kavrel.GeomTriMesh(d, None); mesh.setBody(b)  # in no space, on the collided geom's body
        def near(arg, g1, g2):
            try:
                d.build([(0, 0, 0), (2, 0, 0), (0, 2, 0)], [(0, 1, 2)])
            except ValueError as e:
                print(e)
        s.collide(None, near)
    """, ["cannot rebuild a mesh while a collision pass runs"]),
    "mesh rebuilt between two passes of its space": ("""
        s = Kavrel.Space()
        d = Kavrel.TriMeshData()
        mesh = Kavrel.GeomTriMesh(d, s); ball = Kavrel.GeomSphere(s, 1)
        for _ in range(3):                                 # the second pass found the mesh's bounds stale
            s.collide(None, lambda arg, g1, g2: None)
            d.build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], [(0, 1, 2), (0, 3, 1), (0, 2, 3), (1, 3, 2)])
        print(len(Kavrel.collide(mesh, ball)) > 0)
    """, ["True"]),
    "transmission whose wheels move along its axis": ("""
        w = Kavrel.World()
        a, b = Kavrel.Body(w), Kavrel.Body(w)
        b.setPosition((1, 0, 1.45)); b.setLinearVel((0, 0, -1))
        t = Kavrel.TransmissionJoint(w); t.attach(a, b)
        t.setAxis((0, 0, 1)); t.setAnchor1((0, 0, 0)); t.setAnchor2((1, 0, 1.45))
        try:
            for _ in range(200):                           # the engine ended the process at the 23rd
                w.quickStep(0.1)
        except ValueError as e:
            print(e)
        t.setAnchor2((1, 0, 0)); b.setLinearVel((-1, 0, 0))  # and with centres passing through each other
        try:
            for _ in range(200):
                w.quickStep(0.1)
        except ValueError as e:
            print(e)
    """, [PHASE, PHASE]),
    "transmission wheel set half a turn off by a geom's setPosition": ("""
        w = Kavrel.World(); s = Kavrel.Space(1)
        m = Kavrel.Mass(); m.setSphere(1, 0.5)
        a = Kavrel.Body(w); a.setMass(m); a.setPosition((0, 0, 0.45)); Kavrel.GeomCCylinder(s, 0.3, 1).setBody(a)
        b = Kavrel.Body(w); b.setMass(m); b.setPosition((1, 0, 1.45)); Kavrel.GeomSphere(s, 0.5).setBody(b)
        t = Kavrel.TransmissionJoint(w); t.attach(b, a)
        for _ in range(10):
            w.step(0.01)
        g = Kavrel.GeomCylinder(s, 1, 1); g.setBody(b); g.setPosition((0, 0, -9.81))  # the body goes with it
        try:
            w.quickStep(0.01)
        except ValueError as e:
            print(e)
        b.setPosition((1, 0, 1.45)); w.quickStep(0.01)     # back where the phase can follow it
        print("stepped")
    """, [PHASE, "stepped"]),
    "distance ball set far beyond its anchors' reach": ("""
        w = Kavrel.World()
        m = Kavrel.Mass(); m.setSphere(1, 0.5)
        a = Kavrel.Body(w); a.setMass(m); a.setPosition((0, 0, 0.45))
        b = Kavrel.Body(w); b.setMass(m); b.setPosition((1, 0, 1.45))
        j = Kavrel.DBallJoint(w, None); j.attach(a, b)
        for d in (1e300, 1e8):
            try:
                j.setDistance(d)
            except ValueError as e:
                print(e)
        j.setDistance(1e7); w.step(0.01); w.quickStep(1e-9)
        print(j.getDistance())
    """, ["distance must be at most 1e7", "distance must be at most 1e7", "10000000.0"]),
    "transmission's backlash and radii far beyond its anchors' reach": ("""
        w = Kavrel.World()
        m = Kavrel.Mass(); m.setSphere(1, 0.5)
        a = Kavrel.Body(w); a.setMass(m); a.setPosition((0, 0, 0.45))
        b = Kavrel.Body(w); b.setMass(m); b.setPosition((1, 0, 1.45))
        t = Kavrel.TransmissionJoint(w); t.attach(a, b); t.setAxis((0, 0, 1))
        t.setAnchor1((0, 0, 0.45)); t.setAnchor2((1, 0, 1.45))
        for set in ("t.setBacklash(-1e300)", "t.setMode(Kavrel.TransmissionChainDrive); t.setRadius1(1); t.setRadius2(-1e300)"):
            try:
                exec(set)
            except ValueError as e:
                print(e)
            for _ in range(5):
                w.quickStep(1e-9); w.step(1e-9)
        t.setBacklash(-1e7); t.setRadius2(-1e7)
        for _ in range(5):
            w.quickStep(1e-9); w.step(1e-9)
        print("stepped")
    """, ["backlash must be finite and within +-1e7", "radius must be finite and within +-1e7", "stepped"]),
    "heightfield of cells too small for the geom on it": ("""
        s = Kavrel.Space(1)
        b = Kavrel.GeomBox(s, (1, 1, 1))
        Kavrel.GeomHeightfield([[1] * 8] * 8, s, 4, 1e-300)
        def near(arg, g1, g2):
            try:
                Kavrel.collide(g1, g2)
            except ValueError as e:
                print(e)
        s.collide(None, near)
    """, ["a geom reaches more than 1e9 of the heightfield's cells to be collided with it"]),
}


@pytest.mark.parametrize("name", CASES)
def test_finding_stays_fixed(isolated, name):
    code, printed = CASES[name]
    assert isolated(code).splitlines() == printed


# The largest double (the module's Infinity) is finite, but the solver's
# products overflow with it and the step aborts; each is refused when set.
HUGE = {
    "the world's CFM": ("w.setCFM(HUGE)", "cfm must be finite, at least 1e-15 and at most 1e100"),
    "the world's ERP": ("w.setERP(HUGE)", "erp must be between 0 and 1"),
    "a negative surface layer": ("w.setContactSurfaceLayer(-HUGE)", "depth must be finite and within +-1e100"),
    "a contact's soft CFM": ("c.setMode(Kavrel.ContactSoftCFM); c.setSoftCFM(HUGE); joint(c)", "within +-1e100"),
    "a contact's bounce": ("c.setBounce(HUGE); joint(c)", "within +-1e100"),
    "a contact's slip": ("c.setMode(Kavrel.ContactSlip1 | Kavrel.ContactApprox1); c.setSlip1(-HUGE); joint(c)",
                         "within +-1e100"),
}


@pytest.mark.parametrize("name", HUGE)
def test_the_largest_double_is_refused(ending, name):
    setting, words = HUGE[name]
    end = ending("""
        HUGE = Kavrel.Infinity
        w = Kavrel.World(); w.setGravity((0, 0, -9.81))
        s = Kavrel.Space(); Kavrel.GeomPlane(s, (0, 0, 1), 0)
        b = Kavrel.Body(w); m = Kavrel.Mass(); m.setSphere(1, 0.5); b.setMass(m); b.setPosition((0, 0, 0.45))
        Kavrel.GeomSphere(s, 0.5).setBody(b)
        group = Kavrel.JointGroup()
        c = Kavrel.Contact()
        def joint(c):
            s.makeContactJoints(w, group, c)
    """, setting, state="w.getCFM(), w.getERP(), w.getContactSurfaceLayer(), b.getNumJoints()", after="""
        for step in (w.quickStep, w.step):
            s.makeContactJoints(w, group, Kavrel.Contact())
            step(0.01)
            group.empty()
    """)
    assert end.is_refusal(ValueError, words), end
