#!/usr/bin/env python3
"""Runs the examples of the README and of every page under docs/, as a reader would.

    run_doc_examples.py <sourceDirectory> <buildDirectory> <workDirectory> [python|programs]

With `python`, only the pages whose examples use the Python package run; with `programs`, only the
others (so that they need not wait for the package's build).

Each page runs in a folder of its own under <workDirectory>, where `build/` is the build tree,
`venv/` the Python package's environment that scripts/test-python.sh made, and `scripts/` and
`python/` are the source tree's. Its fenced blocks run in page order, in one shell, so that a
block continues where the one before it left (folder, files):

- ```sh: as written, except for the setup this test runs inside: the prefix that installs and
  builds, and a build of `build/` (the tree is built), the creation of `venv/` (it is there),
  and runs of the test suite (this is one of its tests), of which the README's full test command
  must be the one .ci/run runs;
- ```python: by venv/bin/python;
- ```cpp: compiled against the vxs library of the build tree and run;
- ```xml holding a whole parameter file: checked by `tarvane --check` beside the demo dataset,
  whose file names the documented examples use, when the files it reads are there (a page's own
  data, such as a project made by an earlier block, is used where it is); it must find the run
  able to start.

```text blocks (usage lines, printed output) and fragments are not run. The pages run side by side,
each in its own folder. Prints one line per page, in page order, and the output of a page that
fails; ends with status 1 when any does.
"""

import concurrent.futures
import pathlib
import re
import shlex
import subprocess
import sys

BLOCK = re.compile(r"^( *)```(\w*)[^\n]*\n(.*?)^\1```[ \t]*$", re.S | re.M)
SETUP = './scripts/install-deps.sh && cmake -S . -B build && cmake --build build -j"$(nproc)" && '
VENV = re.compile(r'^python3 -m venv venv && venv/bin/pip install "\./python[^"]*"$')
# The files a parameter file reads: views, PSFs, a dataset.
INPUTS = re.compile(r'<(?:view|dataset|psf)\b[^>]*?\b(?:imgFilename|psfFilename|file)="([^"]+)"')
BUILD = re.compile(r'^cmake -S \. -B build[^\n&]*&& cmake --build build[^\n&]*$')


def blocks(page: pathlib.Path):
    for indent, language, body in BLOCK.findall(page.read_text(encoding="utf-8")):
        lines = [line[len(indent):] if line.startswith(indent) else line for line in body.split("\n")]
        yield language, "\n".join(lines).rstrip("\n")


def ci_command(source: pathlib.Path) -> str:
    lines = (source / ".ci" / "run").read_text().splitlines()
    return [line for line in lines if line.startswith("./scripts/install-deps.sh")][-1]


def script_for(page: pathlib.Path, source: pathlib.Path, build: pathlib.Path) -> str:
    """The page's runnable blocks as one bash script, or '' when it has none."""
    steps = []
    for n, (language, body) in enumerate(blocks(page)):
        if language == "sh":
            if body.startswith(SETUP) and "\n" not in body:
                rest = body[len(SETUP):]
                if rest.startswith("ctest "):
                    if body != ci_command(source):
                        raise SystemExit(f"{page}: the test command differs from .ci/run's")
                    continue
                body = rest
            if VENV.match(body) or BUILD.match(body):
                continue
            if any(line.startswith("ctest ") for line in body.split("\n")):
                continue  # the test suite, of which this is a test
            steps.append(body)
        elif language == "python":
            steps.append(f"venv/bin/python - <<'DOC_EXAMPLE_{n}'\n{body}\nDOC_EXAMPLE_{n}")
        elif language == "cpp":
            compile_line = " ".join(shlex.quote(a) for a in [
                "c++", "-std=c++17", "-I", str(source / "vxs"), f"example_{n}.cpp",
                str(build / "vxs" / "libvxs_static.a"), "-lbz2", "-lz", "-pthread", "-o", f"example_{n}"])
            steps.append(f"cat > example_{n}.cpp <<'DOC_EXAMPLE_{n}'\n{body}\nDOC_EXAMPLE_{n}\n"
                         f"{compile_line}\n./example_{n}")
        elif language == "xml" and body.startswith("<?xml"):
            inputs = " ".join(shlex.quote(f) for f in INPUTS.findall(body))
            steps.append(f"( [ -f view0.vxs ] || build/apps/tarvane_demo_data . >/dev/null )\n"
                         f"cat > example_{n}.xml <<'DOC_EXAMPLE_{n}'\n{body}\nDOC_EXAMPLE_{n}\n"
                         f"if ls {inputs} >/dev/null 2>&1; then build/apps/tarvane --check example_{n}.xml; fi")
    if not steps:
        return ""
    return "set -euo pipefail\n" + "\n".join(f"# block\n{s}" for s in steps) + "\n"


def run_page(page: pathlib.Path, script: str, source: pathlib.Path, build: pathlib.Path,
             work: pathlib.Path) -> subprocess.CompletedProcess:
    folder = work / str(page.relative_to(source)).replace("/", "_").removesuffix(".md")
    subprocess.run(["rm", "-rf", str(folder)], check=True)
    folder.mkdir(parents=True)
    for link, target in (("build", build), ("venv", build / "python-package" / "venv"),
                         ("scripts", source / "scripts"), ("python", source / "python")):
        (folder / link).symlink_to(target)
    return subprocess.run(["bash", "-c", script], cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def main() -> int:
    source, build, work = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    only = sys.argv[4] if len(sys.argv) > 4 else None
    pages = [source / "README.md"] + sorted((source / "docs").rglob("*.md"))
    scripts = {page: script_for(page, source, build) for page in pages}
    chosen = [page for page, script in scripts.items()
              if script and not (only and ("venv/" in script) != (only == "python"))]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(chosen))) as pool:
        runs = [pool.submit(run_page, page, scripts[page], source, build, work) for page in chosen]
    failed = 0
    for page, future in zip(chosen, runs):
        run = future.result()
        print(f"{page.relative_to(source)}: {'ok' if run.returncode == 0 else f'FAILED with status {run.returncode}'}")
        if run.returncode != 0:
            failed += 1
            print(run.stdout[-6000:])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
