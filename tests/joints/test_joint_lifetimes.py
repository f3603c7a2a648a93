"""An engine joint is destroyed at most once, never after its engine world or
its engine group, whatever order the collector clears a cycle in, and the
Python code that runs while objects go may keep them alive."""

import pytest


def test_a_world_outlives_the_engine_joints_in_it(isolated):
    out = isolated("""
        import gc
        g = Kavrel.JointGroup()
        w = Kavrel.World()
        b = Kavrel.Body(w)
        loose = Kavrel.HingeJoint(w)
        loose.attach(b, None)
        Kavrel.BallJoint(w, g).attach(b, None)
        del w, b
        gc.collect()
        loose.setAnchor((1, 2, 3))          # its world is still there
        print(loose.getAnchor())
        g.empty()
        del loose
        gc.collect()
        print("done")
    """)
    assert out.splitlines() == ["(1.0, 2.0, 3.0)", "done"]


def test_a_joint_kept_alive_by_its_own_teardown(isolated):
    out = isolated("""
        import gc
        kept = []

        class Clingy(Kavrel.HingeJoint):
            def setFeedback(self, flag=1):
                if not flag:
                    kept.append(self)
                super().setFeedback(flag)

        w = Kavrel.World()
        w.setGravity((0, 0, -10))
        b = Kavrel.Body(w)
        j = Clingy(w)
        j.attach(b, None)
        j.setFeedback()
        del j                                # the teardown keeps it
        j = kept.pop()
        print(b.getNumJoints())
        j.setAnchor((0, 0, 1))
        w.step(0.01)
        print(j.getFeedback() is None)
        j.setFeedback()
        w.step(0.01)
        print(j.getFeedback()[0][2] > 0)
        del j                                # this time it goes for good
        gc.collect()
        print(b.getNumJoints(), kept == [])
        w.step(0.01)
    """)
    assert out.split() == ["1", "True", "True", "0", "True"]


def test_a_group_kept_alive_while_it_goes(isolated):
    out = isolated("""
        import gc
        kept = []

        class Clingy(Kavrel.JointGroup):
            def __del__(self):
                kept.append(self)

        w = Kavrel.World()
        b = Kavrel.Body(w)
        g = Clingy()
        j = Kavrel.HingeJoint(w, g)
        j.attach(b, None)
        del g
        g = kept.pop()                        # the same group, still whole
        print(b.getNumJoints())
        g.empty()
        Kavrel.SliderJoint(w, g).attach(b, None)
        survivor = Kavrel.FixedJoint(w, g)
        survivor.attach(b, None)
        print(b.getNumJoints())
        del g
        gc.collect()
        print(b.getNumJoints())
        try:
            survivor.setFixed()
        except ValueError as e:
            print("gone")
    """)
    assert out.split() == ["1", "2", "0", "gone"]


def test_a_failing_teardown_is_reported_and_leaves_the_joint_to_its_world(isolated):
    out = isolated("""
        import gc, sys
        reports = []
        sys.unraisablehook = lambda u: reports.append(u)

        class Broken(Kavrel.AMotor):
            def setFeedback(self, flag=1):
                raise RuntimeError("no")

        w = Kavrel.World()
        b = Kavrel.Body(w)
        m = Broken(w)
        m.attach(b, None)
        m.setNumAxes(1)
        m.setAxis(0, 1, (0, 0, 1))
        Kavrel.AMotor.setFeedback(m, 1)
        del m
        gc.collect()
        (report,) = reports
        print(type(report.exc_value).__name__, type(report.object).__name__)
        print(report.exc_value.__traceback__.tb_frame.f_code.co_name)
        print(b.getNumJoints())              # left in the world
        del b                                # the body it was anchored to goes
        gc.collect()
        for _ in range(10):
            w.step(0.01)
            w.quickStep(0.01)
        print("stepped")
    """)
    assert out.splitlines() == ["RuntimeError Broken", "Kavrel.Joint.__dealloc__", "1", "stepped"]


def test_wrappers_told_twice_or_by_hand(isolated):
    out = isolated("""
        import gc
        w = Kavrel.World()
        b = Kavrel.Body(w)
        g = Kavrel.JointGroup()
        inside = Kavrel.HingeJoint(w, g)
        outside = Kavrel.BallJoint(w)
        for j in (inside, outside):
            j.attach(b, None)
            j.setFeedback()
            j._destroyed()
            j._destroyed()
        print(b.getNumJoints())               # the group's is the group's to destroy
        w.step(0.01)                          # no buffer of theirs is written
        del inside, outside
        gc.collect()
        g.empty()
        print(b.getNumJoints())
    """)
    assert out.split() == ["1", "0"]


def test_a_group_told_at_shutdown(isolated):
    # The last collection runs the group's finalizer after the module is
    # gone: what it reports must not use the module's freed namespace.
    isolated("""
        g = Kavrel.JointGroup()
        g._addjoint(Kavrel.environment)
        Kavrel.environment.cycle = [g]
    """, "-X", "dev")
