#!/usr/bin/python3
"""Runs the worked example of docs/survey.md as written and writes back what it printed and drew.

    /usr/bin/python3 tools/survey_example.py

Every ``$`` command of the example's console block runs in a fresh folder
(``./gravity-forward`` as ``python3 -m gravity_forward``, ``head`` read in
Python); the block is replaced by the commands and their output, and the
pictures the page shows are copied from the run: ``survey_inverted_section.png``
(the inversion's section through each body), ``survey_data_fit.png`` (its
observed, predicted and residual maps), ``survey_map.png`` (``plot`` of the
predicted data) and ``survey_section.png`` (the true model's section through
the block, with the hill and the stations). ``python/tests/test_survey_cli.py``
checks the block against a run, timings aside.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DOC = ROOT / "docs" / "survey.md"


def main() -> int:
    text = DOC.read_text(encoding="utf-8")
    section = text[text.index("## Worked example"):]
    console = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    # One BLAS thread: the inversion's matrix products by BLAS differ in their last bits with its
    # thread count (every core by default), and the printout must be the same on every machine.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), OPENBLAS_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        lines = []
        for line in console.splitlines():
            if not line.startswith("$ "):
                continue
            argv = line[2:].split()
            lines.append(line)
            if argv[0] == "head":
                lines += (work / argv[2]).read_text().splitlines()[:int(argv[1][1:])]
                continue
            if argv[0] == "/usr/bin/python3":
                command = [sys.executable, str(ROOT / argv[1])] + argv[2:]
            else:
                command = [sys.executable, "-m", "gravity_forward"] + argv[1:]
            run = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True)
            if run.returncode or run.stderr:
                print(f"{line}\nfailed ({run.returncode}): {run.stderr}", file=sys.stderr)
                return 1
            lines += run.stdout.splitlines()
        out = work / "out" / "survey"
        for source, target in ((out / "inverted" / "section.png", "survey_inverted_section.png"),
                               (out / "inverted" / "data.png", "survey_data_fit.png"),
                               (out / "stations.png", "survey_map.png")):
            shutil.copyfile(source, ROOT / "docs" / target)
        sys.path.insert(0, str(ROOT / "python"))
        from gravity_forward import survey as sv
        from gravity_forward.plots.survey import plot_section
        mesh = sv.read_tensor_mesh(out / "mesh.msh")
        plot_section(mesh, sv.read_tensor_model(out / "model.den", mesh), ROOT / "docs" / "survey_section.png",
                     northing=6000450.0, topography=sv.read_topography(out / "topo.txt"),
                     stations=sv.read_stations(out / "stations.obs").stations, bounds=(0, 0.5))
    DOC.write_text(text.replace(console, "\n".join(lines) + "\n"), encoding="utf-8")
    print(f"{DOC.relative_to(ROOT)}: the worked example's block and its four pictures written from a run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
