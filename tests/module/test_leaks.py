"""Repeating a workload must not grow the interpreter's objects or the
process's memory: references are released on every path, error paths and
engine objects included."""


def test_repeated_workload_does_not_grow(isolated):
    out = isolated("""
        import ctypes, gc

        class MallInfo(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in (
                "arena ordblks smblks hblks hblkhd usmblks fsmblks "
                "uordblks fordblks keepcost").split()]

        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo

        # Bytes the C heap has handed out and not had back: the engine's
        # allocations live there.  Resident size would also count the heap's
        # fragmentation, which settles only slowly on some interpreters.
        def heap_kib():
            info = libc.mallinfo2()
            return (info.uordblks + info.hblkhd) // 1024

        def workload():
            w = Kavrel.World()
            w.setGravity((0, 0, -9.81))
            bodies = [Kavrel.Body(w) for _ in range(5)]
            m = Kavrel.Mass()
            m.setBox(1, 1, 2, 3)
            for b in bodies:
                b.setMass(m)
                b.tag = [b]                      # a cycle for the collector
                b.addForceAtPos((1, 0, 0), (0, 1, 0))
                b.getRotation(); b.getQuaternion(); b.getMass(); str(m); m + m
                for bad in ((1, 2), "abc", None):
                    try:
                        b.setPosition(bad)
                    except (IndexError, TypeError):
                        pass
                try:
                    b.missing
                except AttributeError:
                    pass
            try:
                w.step(0)
            except ValueError:
                pass
            w.quickStep(0.01)
            Kavrel.Body(None)

        def round_of(n):
            for _ in range(n):
                workload()
            gc.collect()
            return len(gc.get_objects()), heap_kib()

        round_of(1000)                  # warm up: arenas and caches settle
        objects, memory = round_of(1000)
        later_objects, later_memory = round_of(1000)
        print(later_objects - objects, later_memory - memory)
    """)
    objects, kib = map(int, out.split())
    # A leaked engine body or reference per workload would be megabytes here.
    assert objects <= 10
    assert kib < 64
