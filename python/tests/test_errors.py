"""Every mistake at the boundary gets a clear exception, and none crashes."""

import subprocess
import sys
from pathlib import Path

import pytest

from bad_inputs import CASES


@pytest.mark.parametrize("call, exc, fragment", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_raises_a_clear_exception(call, exc, fragment):
    with pytest.raises(exc) as err:
        call()
    assert fragment in str(err.value)


def test_no_bad_input_crashes_the_interpreter(subprocess_env):
    here = Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, str(here / "bad_inputs.py")], cwd=here, env=subprocess_env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert f"survived {len(CASES)} cases; unexpected: []" in result.stdout
