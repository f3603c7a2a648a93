"""The sweep of examples/sweep.py: serially, on a process pool and on a local
Dask cluster of two workers, with the same bits each way."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import sweep  # noqa: E402

SMALL = {"count": 12, "steps": 60}


@pytest.fixture(scope="module")
def serial():
    return sweep.sweep(map, **SMALL)


def test_the_sweep_covers_the_grid_and_depends_on_the_surface(serial):
    assert [(o.mu, o.bounce) for o in serial] == [(m, b) for m in sweep.FRICTIONS for b in sweep.BOUNCES]
    assert len({o.positions for o in serial}) > 1


def test_a_process_pool_gives_the_serial_bits(serial):
    assert sweep.on_processes(2, **SMALL) == serial


def test_a_dask_cluster_gives_the_serial_bits(serial):
    pytest.importorskip("dask.distributed")
    assert sweep.on_dask(None, **SMALL) == serial
