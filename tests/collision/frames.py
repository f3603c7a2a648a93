"""The frame loop the collision tests share, importable without pytest (fresh
interpreters run it too): broad phase with a Python near callback, or the
native pass, a world step, then the contact group emptied."""

import Kavrel

G = 9.81


def surface(mode, mu=0.0, bounce=0.0, bounce_vel=0.0, soft_erp=0.0, soft_cfm=0.0):
    """What the near callback sets on each contact."""
    def apply(contact):
        contact.setMode(mode)
        contact.setMu(mu)
        contact.setBounce(bounce)
        contact.setBounceVel(bounce_vel)
        contact.setSoftERP(soft_erp)
        contact.setSoftCFM(soft_cfm)
    return apply


def like(template):
    """The surface of a Contact used as a template, as makeContactJoints takes it."""
    return surface(template.getMode(), template.getMu(), template.getBounce(), template.getBounceVel(),
                   template.getSoftERP(), template.getSoftCFM())


class Scene:
    """A world under gravity, over the ground plane z = 0 if `ground`, advanced
    frame by frame.  Every contact the near callback finds becomes a contact
    joint with the surface `surface(contact)` sets; `pairs` holds, for the last
    frame, each pair the broad phase reported with the contact geometry (pos,
    normal, depth, geom1, geom2) of its contacts."""

    def __init__(self, surface, stepper="step", space_type=0, layer=0.0, dt=0.01, ground=True):
        self.world = Kavrel.World()
        self.world.setGravity((0, 0, -G))
        self.world.setContactSurfaceLayer(layer)
        self.space = Kavrel.Space(space_type)
        self.contacts = Kavrel.JointGroup()
        self.ground = Kavrel.GeomPlane(self.space, (0, 0, 1), 0) if ground else None
        self.surface = surface
        self.advance = getattr(self.world, stepper)
        self.dt = dt
        self.pairs = []
        self.bodies = []

    @staticmethod
    def near(scene, geom1, geom2):
        found = Kavrel.collide(geom1, geom2)
        scene.pairs.append((geom1, geom2, [c.getContactGeomParams() for c in found]))
        for contact in found:
            scene.surface(contact)
            joint = Kavrel.ContactJoint(scene.world, scene.contacts, contact)
            joint.attach(geom1.getBody(), geom2.getBody())

    def frame(self):
        # The scene travels as the callback's argument.
        self.pairs = []
        self.space.collide(self, Scene.near)
        self.advance(self.dt)
        self.contacts.empty()

    def native_frame(self, template, most=150):
        """The same frame through makeContactJoints; the number of joints made."""
        made = self.space.makeContactJoints(self.world, self.contacts, template, most)
        self.advance(self.dt)
        self.contacts.empty()
        return made

    def run(self, seconds):
        for _ in range(round(seconds / self.dt)):
            self.frame()

    def body(self, mass, pos, geom=None):
        body = Kavrel.Body(self.world)
        body.setMass(mass)
        if geom is not None:
            geom.setBody(body)
        body.setPosition(pos)
        self.bodies.append(body)
        return body

    def sphere(self, radius, pos, density=1000.0):
        mass = Kavrel.Mass()
        mass.setSphere(density, radius)
        return self.body(mass, pos, Kavrel.GeomSphere(self.space, radius))

    def box(self, lengths, pos, density=1000.0):
        mass = Kavrel.Mass()
        mass.setBox(density, *lengths)
        return self.body(mass, pos, Kavrel.GeomBox(self.space, lengths))

    def mesh(self, verts, faces):
        """A static mesh in the scene's space."""
        data = Kavrel.TriMeshData()
        data.build(verts, faces)
        return Kavrel.GeomTriMesh(data, self.space)

    def state(self):
        return [self.world.getPositions(self.bodies), self.world.getQuaternions(self.bodies),
                self.world.getLinearVels(self.bodies), self.world.getAngularVels(self.bodies)]
