"""The package's exception type (kept apart so that the extension module can import it)."""


class TarvaneError(RuntimeError):
    """A failure reported by the tarvane library.

    ``str(error)`` is the library's complete line, e.g.
    ``"ERROR: scan.dat is neither a vxs nor a TIFF file"``; ``status`` is the exit status the
    command-line programs end with for the same failure: 2 a file cannot be read, 3 a file cannot
    be written, 9 not enough memory.
    """

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status

    def __reduce__(self):
        return type(self), (str(self), self.status)
