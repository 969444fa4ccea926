"""What a run would do, before it computes: the programs' ``--check`` for a parameter file."""

import os
from dataclasses import dataclass
from typing import List

from . import _core

_WARNING = "WARNING: "


@dataclass(frozen=True)
class CheckReport:
    """The report of ``tarvane --check`` (or ``tarvane_slabs --check``) on a parameter file.

    Attributes:
        text: every line the program prints, as it prints them.
        warnings: the warnings among them, without their "WARNING: ".
        status: 0 when the run can start, else the status the run would stop with.
    """

    text: str
    warnings: List[str]
    status: int

    @property
    def can_start(self) -> bool:
        return self.status == 0


def check(parameter_file, *, program: str = "tarvane") -> CheckReport:
    """Checks a parameter file as ``program --check`` does (headers and PSFs only, nothing computed
    or written) and returns its report; a run that would stop gives its status, not an error."""
    status, text = _core.check(os.fspath(parameter_file), program)
    warnings = [line[len(_WARNING):] for line in text.splitlines() if line.startswith(_WARNING)]
    return CheckReport(text=text, warnings=warnings, status=status)
