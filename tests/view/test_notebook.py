"""The view from a notebook: examples/notebook.ipynb run cell by cell in a
real kernel; the view shows itself in a cell's output, its page is served
while the kernel lives, and a later cell steps the scene."""

import urllib.request
from pathlib import Path

import pytest
from conftest import need

try:
    import nbformat
    from nbclient import NotebookClient
except ImportError:
    need("nbclient and ipykernel", False)

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "notebook.ipynb"


def test_the_notebook_shows_the_page_and_steps():
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    client = NotebookClient(notebook, timeout=120, kernel_name="python3",
                            resources={"metadata": {"path": str(NOTEBOOK.parent)}})
    with client.setup_kernel():
        code = [cell for cell in notebook.cells if cell.cell_type == "code"]
        for index, cell in enumerate(code[:2]):
            client.execute_cell(cell, notebook.cells.index(cell))
        html = [output["data"]["text/html"] for output in code[1].outputs if "text/html" in output.get("data", {})]
        assert html and html[0].startswith('<iframe src="http://127.0.0.1:')
        url = html[0].split('"')[1]
        with urllib.request.urlopen(url, timeout=10) as page:
            assert b"<html" in page.read().lower()
        client.execute_cell(code[2], notebook.cells.index(code[2]))
        top = float(code[2].outputs[-1]["data"]["text/plain"])
        assert 0.1 < top < 0.5  # the pile came down into the tray
        client.execute_cell(code[3], notebook.cells.index(code[3]))
    with pytest.raises(OSError):
        urllib.request.urlopen(url, timeout=5)
