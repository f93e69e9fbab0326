"""The README's package lists and .ci/run agree, and CI runs the README's test command.

The README gives two apt-get lines: what its first command (the main job)
needs and what its test command needs. CI must install exactly the test
command's list (the array test_packages in .ci/run), and the main job's list
must be part of it. The test command is the second command of the README's
first sh block; .ci/run must have it as one of its lines, character for
character. Only the standard library is used.
    check_prerequisites.py <source dir>
"""

import re
import shlex
import sys
from pathlib import Path


def apt_lines(readme: str):
    """{comment before it: packages} for every 'apt-get install' line of the README."""
    found, comment = {}, ""
    for line in readme.splitlines():
        text = line.strip()
        if text.startswith("#"):
            comment = text
        elif text.startswith("apt-get install"):
            found[comment] = [w for w in shlex.split(text)[2:] if not w.startswith("-")]
    return found


def main(source: Path) -> int:
    lists = apt_lines((source / "README.md").read_text(encoding="utf-8"))
    main_job = [v for k, v in lists.items() if "first command" in k]
    tests = [v for k, v in lists.items() if "test command" in k]
    run = re.search(r"^test_packages=\(([^)]*)\)", (source / ".ci" / "run").read_text(encoding="utf-8"),
                    re.MULTILINE)
    problems = []
    if len(main_job) != 1 or len(tests) != 1:
        problems.append("README: expected one apt-get line after a comment naming 'the first command' "
                        f"and one after 'the test command'; found comments {list(lists)}")
    if run is None:
        problems.append(".ci/run: no 'test_packages=(...)' line")
    if not problems:
        readme_tests, ci = set(tests[0]), set(run.group(1).split())
        if readme_tests != ci:
            problems.append(f"the README's test command list and .ci/run differ: only in the README "
                            f"{sorted(readme_tests - ci)}, only in .ci/run {sorted(ci - readme_tests)}")
        if not set(main_job[0]) <= readme_tests:
            problems.append("the README's first-command packages missing from its test list: "
                            f"{sorted(set(main_job[0]) - readme_tests)}")
    block = re.search(r"^```sh\n(.*?)^```", (source / "README.md").read_text(encoding="utf-8"),
                      re.MULTILINE | re.DOTALL)
    commands = [line.strip() for line in block.group(1).splitlines()
                if line.strip() and not line.strip().startswith("#")] if block else []
    ci_lines = {line.strip() for line in (source / ".ci" / "run").read_text(encoding="utf-8").splitlines()}
    if len(commands) < 2:
        problems.append("README: its first sh block should give the main job's command, then the test command")
    elif commands[1] not in ci_lines:
        problems.append(f".ci/run does not run the README's test command '{commands[1]}'")
    for p in problems:
        print(p)
    if not problems:
        print(f"README and .ci/run agree on {len(tests[0])} packages for the test command")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
