"""The texts of record: docstrings whose words are fixed, compared with the
words as written down here (never with a recording of the module's own
output).  A method docstring is its call line, a blank line, then the
description; the head the module adds for inspect.signature is not part of
__doc__."""
import re
import types

import pytest

import Kavrel


def doc(name):
    value = Kavrel
    for part in name.split("."):
        value = getattr(value, part)
    return value.__doc__


def description(text):
    """What follows the call line and its blank line."""
    head, blank, rest = text.partition("\n\n")
    assert blank, text
    return rest


# The whole docstring.
WHOLE = {
    "JointGroup": "Joint group.",
    "Joint": "Base class for all joint classes.",
    "BallJoint": "Ball joint.",
    "HingeJoint": "Hinge joint.",
    "SliderJoint": "Slider joint.",
    "UniversalJoint": "Universal joint.",
    "Hinge2Joint": "Hinge2 joint.",
    "FixedJoint": "Fixed joint.",
    "AMotor": "AMotor joint.",
    "ContactJoint": "Contact joint.",
    "GeomObject": "This is the abstract base class for all geom objects.",
    "TriMeshData": "This class stores the mesh data.",
    "Joint.attach": "TODO: What if there's only one body.",
    "Space.getNumGeoms": "getNumGeoms() -> int\n\nReturn the number of geoms contained within the space.",
    "GeomTriMesh.clearTCCache": "clearTCCache()\n\nClears the internal temporal coherence caches.",
}

# The call line.
FIRST_LINE = {
    "CloseODE": "CloseODE()",
    "World.setGravity": "setGravity(gravity)",
    "World.getGravity": "getGravity() -> 3-tuple",
    "World.setERP": "setERP(erp)",
    "World.getERP": "getERP() -> float",
    "World.setCFM": "setCFM(cfm)",
    "World.getCFM": "getCFM() -> float",
    "World.step": "step(stepsize)",
    "World.quickStep": "quickStep(stepsize)",
    "World.setQuickStepNumIterations": "setQuickStepNumIterations(num)",
    "World.getQuickStepNumIterations": "getQuickStepNumIterations() -> int",
    "World.setContactMaxCorrectingVel": "setContactMaxCorrectingVel(vel)",
    "World.getContactMaxCorrectingVel": "getContactMaxCorrectingVel() -> float",
    "World.setContactSurfaceLayer": "setContactSurfaceLayer(depth)",
    "World.getContactSurfaceLayer": "getContactSurfaceLayer()",
    "World.setAutoDisableFlag": "setAutoDisableFlag(flag)",
    "World.getAutoDisableFlag": "getAutoDisableFlag() -> bool",
    "World.setAutoDisableLinearThreshold": "setAutoDisableLinearThreshold(threshold)",
    "World.getAutoDisableLinearThreshold": "getAutoDisableLinearThreshold() -> float",
    "World.setAutoDisableAngularThreshold": "setAutoDisableAngularThreshold(threshold)",
    "World.getAutoDisableAngularThreshold": "getAutoDisableAngularThreshold() -> float",
    "World.setAutoDisableSteps": "setAutoDisableSteps(steps)",
    "World.getAutoDisableSteps": "getAutoDisableSteps() -> int",
    "World.setAutoDisableTime": "setAutoDisableTime(time)",
    "World.getAutoDisableTime": "getAutoDisableTime() -> float",
    "World.impulseToForce": "impulseToForce(stepsize, impulse) -> 3-tuple",
    "Mass.setZero": "setZero()",
    "Mass.setParameters": "setParameters(mass, cgx, cgy, cgz, I11, I22, I33, I12, I13, I23)",
    "Mass.setSphere": "setSphere(density, radius)",
    "Mass.setCappedCylinder": "setCappedCylinder(density, direction, r, h)",
    "Mass.setCylinder": "setCylinder(density, direction, r, h)",
    "Mass.setBox": "setBox(density, lx, ly, lz)",
    "Mass.adjust": "adjust(newmass)",
    "Mass.translate": "translate(t)",
    "Mass.add": "add(b)",
    "Body.setPosition": "setPosition(pos)",
    "Body.getPosition": "getPosition() -> 3-tuple",
    "Body.setRotation": "setRotation(R)",
    "Body.getRotation": "getRotation() -> 9-tuple",
    "Body.getQuaternion": "getQuaternion() -> 4-tuple",
    "Body.setQuaternion": "setQuaternion(q)",
    "Body.setLinearVel": "setLinearVel(vel)",
    "Body.getLinearVel": "getLinearVel() -> 3-tuple",
    "Body.setAngularVel": "setAngularVel(vel)",
    "Body.getAngularVel": "getAngularVel() -> 3-tuple",
    "Body.setMass": "setMass(mass)",
    "Body.getMass": "getMass() -> mass",
    "Body.addForce": "addForce(f)",
    "Body.addTorque": "addTorque(t)",
    "Body.addRelForce": "addRelForce(f)",
    "Body.addRelTorque": "addRelTorque(t)",
    "Body.addForceAtPos": "addForceAtPos(f, p)",
    "Body.addForceAtRelPos": "addForceAtRelPos(f, p)",
    "Body.addRelForceAtPos": "addRelForceAtPos(f, p)",
    "Body.addRelForceAtRelPos": "addRelForceAtRelPos(f, p)",
    "Body.getForce": "getForce() -> 3-tuple",
    "Body.getTorque": "getTorque() -> 3-tuple",
    "Body.setForce": "setForce(f)",
    "Body.setTorque": "setTorque(t)",
    "Body.getRelPointPos": "getRelPointPos(p) -> 3-tuple",
    "Body.getRelPointVel": "getRelPointVel(p) -> 3-tuple",
    "Body.getPointVel": "getPointVel(p) -> 3-tuple",
    "Body.getPosRelPoint": "getPosRelPoint(p) -> 3-tuple",
    "Body.vectorToWorld": "vectorToWorld(v) -> 3-tuple",
    "Body.vectorFromWorld": "vectorFromWorld(v) -> 3-tuple",
    "Body.enable": "enable()",
    "Body.disable": "disable()",
    "Body.isEnabled": "isEnabled() -> bool",
    "Body.setFiniteRotationMode": "setFiniteRotationMode(mode)",
    "Body.getFiniteRotationMode": "getFiniteRotationMode() -> mode (0/1)",
    "Body.setFiniteRotationAxis": "setFiniteRotationAxis(a)",
    "Body.getFiniteRotationAxis": "getFiniteRotationAxis() -> 3-tuple",
    "Body.getNumJoints": "getNumJoints() -> int",
    "Body.setGravityMode": "setGravityMode(mode)",
    "Body.getGravityMode": "getGravityMode() -> bool",
    "GeomObject.getAABB": "getAABB() -> 6-tuple",
    "GeomSphere.setRadius": "setRadius(radius)",
    "GeomSphere.getRadius": "getRadius() -> float",
    "GeomSphere.pointDepth": "pointDepth(p) -> float",
    "GeomBox.pointDepth": "pointDepth(p) -> float",
    "GeomPlane.pointDepth": "pointDepth(p) -> float",
    "GeomCCylinder.pointDepth": "pointDepth(p) -> float",
    "GeomTransform.setGeom": "setGeom(geom)",
    "GeomTransform.getGeom": "getGeom() -> GeomObject",
    "GeomTransform.setInfo": "setInfo(mode)",
    "GeomTransform.getInfo": "getInfo() -> int",
    "GeomTriMesh.getTriangle": "getTriangle(idx) -> (v0, v1, v2)",
}

# The call alone, where only that is fixed: the line may go on with " -> ...".
CALL = {
    "GeomObject._id": "_id()",
    "GeomObject.placeable": "placeable()",
    "GeomObject.setBody": "setBody(body)",
    "GeomObject.getBody": "getBody()",
    "GeomObject.setPosition": "setPosition(pos)",
    "GeomObject.getPosition": "getPosition()",
    "GeomObject.setRotation": "setRotation(R)",
    "GeomObject.getRotation": "getRotation()",
    "GeomObject.isSpace": "isSpace()",
    "GeomObject.getSpace": "getSpace()",
    "GeomObject.setCollideBits": "setCollideBits(bits)",
    "GeomObject.setCategoryBits": "setCategoryBits(bits)",
    "GeomObject.getCollideBits": "getCollideBits()",
    "GeomObject.getCategoryBits": "getCategoryBits()",
    "GeomObject.enable": "enable()",
    "GeomObject.disable": "disable()",
    "GeomObject.isEnabled": "isEnabled()",
}

# The first line of the description.
DESCRIPTION_FIRST_LINE = {
    "AMotor.setNumAxes": "Set the number of angular axes that will be controlled by the AMotor.",
    "AMotor.getNumAxes": "Get the number of angular axes that are controlled by the AMotor.",
    "AMotor.setAxis": "Set an AMotor axis.",
    "AMotor.getAxis": "Get an AMotor axis.",
    "AMotor.getAxisRel": "Get the relative mode of an axis.",
    "AMotor.setAngle": "Tell the AMotor what the current angle is along axis anum.",
    "AMotor.getAngle": "Return the current angle for axis anum.",
    "AMotor.getAngleRate": "Return the current angle rate for axis anum.",
}

# How the description begins.
DESCRIPTION_BEGINS = {
    "collide": "Generate contact information for two objects.",
    "Contact.getContactGeomParams": "Get the ContactGeom structure of the contact.",
    "Contact.setContactGeomParams": "Set the ContactGeom structure of the contact.",
}

# Words a docstring carries somewhere, compared with its lines run together.
CONTAINS = {
    "World": ["World()"],
    "Space": ["Space(type=0)", "Space(type=1)"],
    "GeomSphere": ["GeomSphere(space=None, radius=1.0)"],
    "GeomBox": ["GeomBox(space=None, lengths=(1.0, 1.0, 1.0))"],
    "GeomPlane": ["n.x*x + n.y*y + n.z*z = dist", "GeomPlane(space=None, normal=(0,0,1), dist=0)"],
    "GeomCCylinder": ["GeomCCylinder(space=None, radius=0.5, length=1.0)"],
    "GeomRay": ["GeomRay(space=None, rlen=1.0)"],
    "GeomTransform": ['A geometry transform "T" is a geom that encapsulates another geom "E", '
                      "allowing E to be positioned and rotated arbitrarily with respect to its point of reference.",
                      "GeomTransform(space=None)"],
    "GeomTriMesh": ["GeomTriMesh(data, space=None)"],
}

# Methods that carry no docstring at all.
_WITHOUT_DOCSTRING = {
    "BallJoint": "setAnchor getAnchor setParam getParam",
    "HingeJoint": "setAnchor getAnchor setAxis getAxis getAngle getAngleRate setParam getParam",
    "SliderJoint": "setAxis getAxis getPosition getPositionRate setParam getParam",
    "UniversalJoint": "setAnchor getAnchor setAxis1 getAxis1 setAxis2 getAxis2 setParam getParam",
    "Hinge2Joint": "setAnchor getAnchor setAxis1 getAxis1 setAxis2 getAxis2 getAngle1 getAngle1Rate "
                   "getAngle2Rate setParam getParam",
    "FixedJoint": "setFixed",
    "AMotor": "setParam getParam",
    "Contact": "setMode getMode setMu getMu setMu2 getMu2 setBounce getBounce setBounceVel getBounceVel "
               "setSoftERP getSoftERP setSoftCFM getSoftCFM setMotion1 getMotion1 setMotion2 getMotion2 "
               "setSlip1 getSlip1 setSlip2 getSlip2",
    "GeomSphere": "_id placeable",
    "GeomBox": "_id placeable setLengths getLengths",
    "GeomPlane": "_id setParams getParams",
    "GeomCCylinder": "_id placeable setParams getParams",
    "GeomRay": "_id setLength getLength set get",
    "GeomCylinder": "_id placeable",
}
UNDOCUMENTED = [f"{cls}.{method}" for cls, methods in _WITHOUT_DOCSTRING.items() for method in methods.split()]


def test_whole_texts():
    wrong = {name: doc(name) for name, text in WHOLE.items() if doc(name) != text}
    assert wrong == {}


def test_first_lines():
    wrong = {name: doc(name) for name, line in FIRST_LINE.items()
             if doc(name) is None or doc(name).partition("\n")[0] != line}
    assert wrong == {}


def test_calls_begin_the_first_line():
    wrong = {}
    for name, call in CALL.items():
        line = (doc(name) or "").partition("\n")[0]
        if not (line == call or line.startswith(call + " -> ")):
            wrong[name] = line
    assert wrong == {}


def test_descriptions():
    wrong = {name: doc(name) for name, line in DESCRIPTION_FIRST_LINE.items()
             if description(doc(name)).partition("\n")[0] != line}
    wrong |= {name: doc(name) for name, text in DESCRIPTION_BEGINS.items()
              if not description(doc(name)).startswith(text)}
    assert wrong == {}


def test_quoted_words_are_carried():
    wrong = {}
    for name, pieces in CONTAINS.items():
        flat = " ".join(doc(name).split())
        missing = [piece for piece in pieces if piece not in flat]
        if missing:
            wrong[name] = missing
    assert wrong == {}


def test_undocumented_methods():
    assert {name for name in UNDOCUMENTED if doc(name) is not None} == set()
    # Each name is a method the class defines itself.
    for name in UNDOCUMENTED:
        cls, method = name.split(".")
        assert isinstance(vars(getattr(Kavrel, cls))[method], types.MethodDescriptorType), name


MODULE_LISTS = [
    ["World", "Body", "JointGroup", "Contact", "Space", "Mass"],
    ["BallJoint", "HingeJoint", "Hinge2Joint", "SliderJoint", "UniversalJoint", "FixedJoint",
     "ContactJoint", "AMotor"],
    ["GeomSphere", "GeomBox", "GeomPlane", "GeomCCylinder", "GeomCylinder", "GeomRay", "GeomTransform",
     "GeomTriMesh / TriMeshData"],
    ["CloseODE()", "collide()", "RandGetSeed()", "RandSetSeed()"],
]


def test_module_docstring():
    blocks = [block.splitlines() for block in Kavrel.__doc__.strip("\n").split("\n\n")]
    title, paragraph = blocks[0], blocks[1]
    assert len(title) == 1
    assert "Python" in title[0] and "Open Dynamics Engine (ODE)" in title[0]
    assert "wrap" in " ".join(paragraph)
    # Each list: every line an item, indented, after a dash.
    items = re.compile(r"^ +- (\S.*)$")
    lists = [[items.match(line).group(1) for line in block] for block in blocks
             if any(items.match(line) for line in block)]
    assert lists == MODULE_LISTS
    # The only address it may name is the engine's current one.
    assert set(re.findall(r"\w+://\S*\w", Kavrel.__doc__)) <= {"https://www.ode.org"}
