"""The exception and warning types of the kalibro package."""

import re

# A report starts with its level; one without a final line feed runs into the
# next report, so a new report also starts a new line.
_REPORT_BREAK = re.compile(r"\n|(?=\[(?:ERROR|WARNING|INFO)\]\[)")


def split_reports(output):
    """The library's output as one entry per report line, without line feeds."""
    return [line for line in _REPORT_BREAK.split(output) if line]


class KalibroWarning(UserWarning):
    """A warning line the library printed during a successful call (the
    message is the whole line, e.g. "[WARNING][EstimateRanks][..] ...")."""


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
        The lines the library reported during this call (from the calling
        thread and the OpenMP workers of the call, never from other threads),
        one entry per report, without line feeds (a report without a final
        line feed still makes its own entry). Bytes that are not UTF-8 read
        as U+FFFD.
    message : str
        The first of those lines, or "" when the library reported nothing.
    context : str
        What the call was about, e.g. "record file 'r.txt', layer 'conv1'",
        or "" for calls on arrays alone. Part of the text even when the
        library reported nothing.
    """

    def __init__(self, function, code, output="", context=""):
        from . import _kalibro  # the status table lives with the library

        if isinstance(output, (bytes, bytearray)):
            output = output.decode("utf-8", "replace")
        names = {value: name for name, value in _kalibro.STATUS_CODES.items()}
        self.function = function
        self.code = int(code)
        self.status = names.get(self.code, "UNKNOWN_STATUS")
        self.lines = split_reports(output)
        self.message = self.lines[0] if self.lines else ""
        self.context = context
        text = f"{function} ({context})" if context else function
        text += f": {self.status} ({self.code})"
        if self.lines:
            text += ": " + "\n  ".join(self.lines)
        super().__init__(text)

    def __reduce__(self):
        return (type(self), (self.function, self.code, "\n".join(self.lines), self.context))
