"""The limits the module refuses by are one table, src/module/limits.h:
docs/refusals.rst names every limit in it, and no other; the messages format
the table's texts instead of writing numbers of their own."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
ROW = re.compile(r'inline constexpr Limit (\w+)\{([^,]+), "([^"]+)"\};')
# A limit as the page and the messages write it: 1e-6, 1e100, 100000.
NUMBER = re.compile(r"(?<![\w.])(\d+e-?\d+|\d{5,})(?![\w.])")


def table():
    rows = ROW.findall((ROOT / "src/module/limits.h").read_text())
    assert rows
    return rows


def test_each_limit_is_written_as_its_value():
    for name, value, text in table():
        assert float(value) == float(text), name


def test_the_refusals_page_names_every_limit_and_no_other():
    page = (ROOT / "docs/refusals.rst").read_text()
    texts = {text for _, _, text in table()}
    assert {text for text in texts if not re.search(rf"(?<![\w.]){re.escape(text)}(?![\w.])", page)} == set()
    assert set(NUMBER.findall(page)) <= texts


def test_messages_take_their_limits_from_the_table():
    written = {}
    for path in sorted((ROOT / "src").rglob("*.cpp")):
        for literal in re.findall(r'"((?:\\.|[^"\\])*)"', path.read_text()):
            found = NUMBER.findall(literal)
            # a message: words on one line (docstrings have many, defaults none)
            if found and " " in literal and "\\n" not in literal:
                written[f"{path.relative_to(ROOT)}: {literal}"] = found
    assert written == {}
