import os
import pathlib

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANE_BUILD", REPOSITORY / "build"))
EXAMPLES = REPOSITORY / "examples"


@pytest.fixture(scope="session")
def module_path():
    path = pathlib.Path(os.environ.get("ORVANE_MODULE",
                                       BUILD / "ProcessorOrvane_1819_x64.so"))
    if not path.exists():
        pytest.fail(f"no built module at {path}: build with cmake first, or "
                    "set ORVANE_MODULE")
    return str(path)


@pytest.fixture(scope="session")
def sample_reference():
    """The bundled sample data, enciphered by the build (no trailing
    separator, as a new user would write it)."""
    path = pathlib.Path(os.environ.get("ORVANE_REFERENCE", BUILD / "sampledata"))
    if not (path / "Lists.csv.enc").exists():
        pytest.fail(f"no enciphered sample data in {path}")
    return str(path).rstrip(os.sep)


@pytest.fixture(scope="session")
def grouper(module_path, sample_reference):
    import orvane
    return orvane.Grouper(sample_reference, module=module_path)


def example_pairs(name):
    """(request line, expected answer line) of examples/NAME.jsonl."""
    requests = (EXAMPLES / f"{name}.jsonl").read_text("utf-8").splitlines()
    answers = (EXAMPLES / f"{name}.expected.jsonl").read_text("utf-8").splitlines()
    assert len(requests) == len(answers)
    return list(zip(requests, answers))


EXAMPLE_SETS = ["apc", "nac", "errors"]
