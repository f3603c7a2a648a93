"""Sphinx configuration: the user guide, and the API reference made from the
built module's own docstrings, with the types of the stubs the wheel ships.

    sphinx-build -W --keep-going docs build/docs    (or ./dev docs)
"""

import ast
import inspect
import pathlib
import re

import Kavrel

project = "Kavrel"
author = "the Kavrel developers"
copyright = "the Kavrel developers"
version = release = Kavrel.__version__

extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest"]
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_theme_options = {
    "description": "Rigid bodies and collisions for Python",
    "fixed_sidebar": True,
    "page_width": "1100px",
}
html_static_path = []
default_role = "code"

# The viewing page shows the screenshot of the browser test that ran before
# this build (./dev test); a build without one shows the copy kept here.
_SHOT = pathlib.Path(__file__).parent.parent / "build" / "view" / "contacts.png"
_shot = "/../build/view/contacts.png" if _SHOT.is_file() else "/pictures/view-page.png"
rst_prolog = f""".. |browser-page| image:: {_shot}
   :alt: The view's page in a headless Chromium: a sphere beside a box on a plane
"""
autodoc_member_order = "bysource"
# The doctest builder runs the guide's own examples; the docstrings' ">>>"
# lines are illustrations that assume names they do not import.
doctest_test_doctest_blocks = ""
# The signatures come from the interpreter (names, defaults) and the stubs
# (types); the docstrings' own first lines stay as they are written.
autodoc_docstring_signature = False
autodoc_default_options = {"members": True, "undoc-members": True}

STUBS = pathlib.Path(__file__).parent.parent / "stubs" / "Kavrel-stubs" / "__init__.pyi"

# The stubs' private aliases under the names the conventions page explains.
ALIASES = {
    "_Indexable": "Indexable",
    "_Number": "Number",
    "_Integer": "Integer",
    "_Vec3": "Vec3",
    "_Quat": "Quat",
    "_Mat3": "Mat3",
    "_Feedback": "Feedback",
    "_T": "T",
}


def read_stubs():
    """Function and method definitions of the stubs by dotted name, and each
    stub class's bases."""
    tree = ast.parse(STUBS.read_text())
    functions, bases = {}, {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions["Kavrel." + node.name] = node
        elif isinstance(node, ast.ClassDef):
            bases[node.name] = [ast.unparse(b) for b in node.bases if not ast.unparse(b).startswith("Protocol")]
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    functions[f"Kavrel.{node.name}.{item.name}"] = item
    return functions, bases


FUNCTIONS, BASES = read_stubs()


def stub_of(name):
    """The stub definition of Kavrel.<Class>.<method>, looked up through the
    stub classes' bases."""
    if name in FUNCTIONS:
        return FUNCTIONS[name]
    parts = name.split(".")
    if len(parts) == 3:
        for base in BASES.get(parts[1], []):
            found = stub_of(f"Kavrel.{base}.{parts[2]}")
            if found is not None:
                return found
    return None


def readable(annotation):
    text = ast.unparse(annotation)
    return re.sub(r"\b_[A-Za-z0-9]+\b", lambda m: ALIASES.get(m.group(0), m.group(0)), text)


def annotated(app, what, name, obj, options, signature, return_annotation):
    """The interpreter's signature with the stubs' types."""
    if signature is None:
        return None
    stub = stub_of(name + ".__init__" if what == "class" else name)
    if stub is None:
        return None
    arguments = stub.args
    positional = arguments.posonlyargs + arguments.args
    if what in ("class", "method"):
        positional = positional[1:]
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    parts = []
    for argument, default in zip(positional, defaults):
        text = argument.arg
        if argument.annotation is not None:
            text += ": " + readable(argument.annotation)
        if default is not None:
            text += " = " + ast.unparse(default)
        parts.append(text)
    # Only where the stub agrees with what the interpreter reports.
    reported = list(inspect.signature(obj).parameters)
    if what == "method":
        reported = reported[1:]
    if [argument.arg for argument in positional] != reported:
        return None
    returns = None if what == "class" or stub.returns is None else readable(stub.returns)
    return "(" + ", ".join(parts) + ")", returns


EPYDOC = re.compile(r"^@(param|type|returns?|rtype)\b", re.MULTILINE)


def fields(app, what, name, obj, options, lines):
    """The docstrings' epydoc fields (@param x: ...) as Sphinx fields, and
    the lines that continue a list item indented under it."""
    in_item = False
    for i, line in enumerate(lines):
        if not line.strip():
            in_item = False
        elif line.startswith("- "):
            in_item = True
        elif in_item and not line.startswith((" ", "@")):
            lines[i] = "  " + line
        lines[i] = EPYDOC.sub(lambda m: ":" + {"return": "returns"}.get(m.group(1), m.group(1)), lines[i])


def setup(app):
    app.connect("autodoc-process-signature", annotated)
    app.connect("autodoc-process-docstring", fields)
