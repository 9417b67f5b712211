"""The one exception type of the kalibro package."""


class KalibroError(RuntimeError):
    """A library call returned a status other than SUCCESS.

    Attributes
    ----------
    function : str
        The package function that made the call (e.g. "arq").
    status : str
        The status name (e.g. "BAD_PARAMETERS_ERROR").
    code : int
        The numeric status code (e.g. -65530).
    lines : list of str
        The lines the library printed on standard output during the call,
        without their line feeds (a message without a final line feed is one
        line too).
    message : str
        The first of those lines, or "" when the library printed nothing.
    """

    def __init__(self, function, code, output=""):
        from . import _kalibro  # the status table lives with the library

        names = {value: name for name, value in _kalibro.STATUS_CODES.items()}
        self.function = function
        self.code = int(code)
        self.status = names.get(self.code, "UNKNOWN_STATUS")
        self.lines = [line for line in output.split("\n") if line]
        self.message = self.lines[0] if self.lines else ""
        text = f"{function}: {self.status} ({self.code})"
        if self.lines:
            text += ": " + "\n  ".join(self.lines)
        super().__init__(text)

    def __reduce__(self):
        return (type(self), (self.function, self.code, "\n".join(self.lines)))
