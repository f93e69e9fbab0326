"""The README's workflow and the formats guide's worked example run as written and print what they show."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import needs_netcdf, needs_vtk

ROOT = Path(__file__).resolve().parents[2]
HEADING = "## From a UBC mesh and model"


def _workflow_blocks():
    """The console block and the Python block of the README's workflow section."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index(HEADING):]
    section = section[:section.index("\n## ", 1)]
    console = re.search(r"```console\n(.*?)```", section, re.S).group(1)
    python = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    return console, python


def _sessions(console: str):
    """(command, expected output lines) for every '$ ' line of a console block."""
    runs = []
    for line in console.splitlines():
        if line.startswith("$ "):
            runs.append((line[2:], []))
        else:
            runs[-1][1].append(line)
    return runs


def _untimed(text: str) -> str:
    return re.sub(r"\d+\.\d+ s\b", "T s", text)


@pytest.fixture
def clone(tmp_path):
    shutil.copytree(ROOT / "examples" / "ubc", tmp_path / "examples" / "ubc")
    return tmp_path


@needs_netcdf
@needs_vtk
def test_the_readme_workflow_prints_what_the_readme_shows(clone, subprocess_env):
    console, _ = _workflow_blocks()
    runs = _sessions(console)
    assert len(runs) >= 5
    for command, expected in runs:
        argv = command.split()
        assert argv[0] == "./gravity-forward"
        result = subprocess.run([sys.executable, "-m", "gravity_forward", *argv[1:]], cwd=clone,
                                env=subprocess_env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0 and result.stderr == "", (command, result.stderr)
        assert _untimed(result.stdout).splitlines() == [_untimed(e) for e in expected], command
    for written in ("data.nc", "map.png", "block.vtr", "inversion/model.vtr"):
        assert (clone / "out" / "block" / written).stat().st_size > 1000


@needs_netcdf
@needs_vtk
def test_the_readme_python_gives_the_numbers_in_its_comments(clone, monkeypatch):
    _, python = _workflow_blocks()
    monkeypatch.chdir(clone)
    (clone / "out" / "block").mkdir(parents=True)
    scope = {}
    exec(compile(python, "README.md", "exec"), scope)
    peak = float(re.search(r"max (\d+\.\d+)", python).group(1))
    chi2 = float(re.search(r"result\.chi2 (\d+\.\d+)", python).group(1))
    assert round(float(np.max(scope["data"])), 4) == peak
    assert round(scope["result"].chi2, 1) == chi2 and scope["result"].converged
    assert (clone / "out" / "block" / "inverted.vtr").exists()


@needs_netcdf
@needs_vtk
def test_the_formats_worked_example_runs_as_written(tmp_path, subprocess_env, monkeypatch):
    """docs/formats.md's worked example: its files, commands, printed lines and xarray peak."""
    text = (ROOT / "docs" / "formats.md").read_text(encoding="utf-8")
    section = text[text.index("## Worked example: from a UBC mesh"):]
    end = section.find("\n## ", 1)
    section = section if end < 0 else section[:end]
    mesh_file = re.search(r"```\n(.*?)```", section, re.S).group(1)
    writer, reader = re.findall(r"```python\n(.*?)```", section, re.S)[:2]
    console = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    (tmp_path / "mesh.msh").write_text(mesh_file)
    monkeypatch.chdir(tmp_path)
    exec(compile(writer, "formats.md", "exec"), {})
    for command, expected in _sessions(console):
        argv = command.split()
        result = subprocess.run([sys.executable, "-m", "gravity_forward", *argv[1:]], cwd=tmp_path,
                                env=subprocess_env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0 and result.stderr == "", (command, result.stderr)
        assert _untimed(result.stdout).splitlines() == [_untimed(e) for e in expected], command
    lines = reader.strip().splitlines()
    scope = {}
    exec(compile("\n".join(lines[:-1]), "formats.md", "exec"), scope)
    value, easting, northing = eval(lines[-1].split("#")[0], scope)
    shown = re.search(r"# (\S+) mGal at (\S+) E, (\S+) N", lines[-1]).groups()
    assert (round(value, 4), easting, northing) == tuple(float(v) for v in shown)
