"""The entry point refuses every interpreter but the one it is built for."""
import glob
import json
import os

import pytest

from module_harness import module_dir, pyenv_pythons, run

PYTHONS = pyenv_pythons()
MISMATCH = ("Python version mismatch: module was compiled for Python 3.11, "
            "but the interpreter version is incompatible: {}.")
# Interpreters whose loader resolves the module's imports and reaches the
# entry point; others may fail in the loader first, on a missing symbol.
REACH_ENTRY_POINT = ("3.10.", "3.12.")

PROBE = '''
import json, sys
try:
    import Kestrom_CPU
except ImportError as err:
    outcome = {"error": str(err)}
else:
    outcome = {"attributes": sorted(n for n in vars(Kestrom_CPU) if not n.startswith("__"))}
outcome["version"] = sys.version
print(json.dumps(outcome))
'''


@pytest.fixture(scope="module")
def plain_name_dir(tmp_path_factory):
    # Other interpreters look for their own suffix or for the plain ".so".
    built = glob.glob(os.path.join(module_dir("tiny"), "Kestrom_CPU.cpython-311-*.so"))
    assert len(built) == 1, built
    directory = tmp_path_factory.mktemp("plain")
    os.symlink(built[0], directory / "Kestrom_CPU.so")
    return str(directory)


@pytest.mark.skipif(not PYTHONS, reason="no pyenv interpreters on this machine")
@pytest.mark.parametrize("version, python", PYTHONS, ids=[v for v, _ in PYTHONS])
def test_import_under_other_interpreters(version, python, plain_name_dir):
    if not version.startswith("3."):
        pytest.skip(f"{version} is not a Python 3")
    done = run("tiny", PROBE, python=python, prelude=False, timeout=60, directory=plain_name_dir)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    if version.startswith("3.11."):
        # Same major.minor: the rule lets it in.
        assert outcome.get("attributes") == ["Predictor", "koException"], outcome
        return
    message = outcome.get("error")
    assert message is not None, outcome
    if message == MISMATCH.format(outcome["version"]):
        return
    assert not version.startswith(REACH_ENTRY_POINT), message
    assert "undefined symbol" in message, message
