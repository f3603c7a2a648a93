"""Engine bodies are destroyed once, and never after their engine world,
whatever order the collector releases a cycle in."""

import pytest


def test_a_world_given_again_to_init(isolated):
    out = isolated("""
        import gc
        first, second = Kavrel.World(), Kavrel.World()
        b = Kavrel.Body(first)
        b.__init__(second)
        first.setGravity((0, 0, -10))
        del first
        gc.collect()
        second.step(0.1)
        b.setLinearVel((1, 0, 0))
        b.addForce((0, 0, 1))
        print(b.getLinearVel())
        b.__init__(None)
        gc.collect()
        print(b.getPosition())
        del b
        gc.collect()
        print("done")
    """)
    assert out.splitlines() == ["(1.0, 0.0, 0.0)", "(0.0, 0.0, 0.0)", "done"]


def test_init_replaces_the_user_attributes(world, body):
    import Kavrel
    body.tag = 1
    body.__init__(world)
    assert not hasattr(body, "tag")
    with pytest.raises(TypeError):
        body.__init__(3)


def test_bodies_outlive_the_reference_to_their_world(isolated):
    out = isolated("""
        bodies = []
        for _ in range(3):
            w = Kavrel.World()
            w.setGravity((0, 0, -1))
            bodies.append(Kavrel.Body(w))
        del w
        for b in bodies:
            b.addForce((1, 0, 0))
        print(len({b.getForce() for b in bodies}))
    """)
    assert out.split() == ["1"]
