"""Runs the model example end to end: the table and the record file on a good
run, identical tables for identical seeds, and one error line with status 1
for bad input (leaving an unparsable record file as it was).

usage: run_model_example.py quantize_digits.py WORK_DIR"""

import os
import re
import subprocess
import sys

import kalibro

script, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
ROWS = ["fp32", "W8 ARQ / A8 IFMR", "W8 ARQ / A8 HFMG", "W4 ARQ", "W4 NUQ (16 levels)", "2:4 sparse",
        "2:4 sparse + W8/A8 IFMR", "low rank (EVBMF)"]


def run(*args):
    return subprocess.run([sys.executable, script, *args], capture_output=True, text=True, cwd=work)


def check(condition, message, result=None):
    if not condition:
        detail = f"\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}" if result is not None else ""
        sys.exit(f"FAIL: {message}{detail}")


def table(stdout):
    """The table rows without the time column."""
    return [line.rsplit("|", 1)[0] for line in stdout.splitlines() if line.split("|")[0].strip() in ROWS]


record = os.path.join(work, "digits_record.txt")
if os.path.exists(record):
    os.remove(record)
first = run("--record", record)
check(first.returncode == 0 and first.stderr == "", "the example failed", first)
rows = table(first.stdout)
check([r.split("|")[0].strip() for r in rows] == ROWS, "table rows", first)
check(all(re.search(r"\d+\.\d\d % \|\s+[+-]\d+\.\d\d pp", r) for r in rows), "accuracy cells", first)
accuracy = {r.split("|")[0].strip(): float(r.split("|")[1].strip(" %")) for r in rows}
check(accuracy["fp32"] > 90 and accuracy["W8 ARQ / A8 IFMR"] > accuracy["fp32"] - 2, "accuracies", first)
last = first.stdout.rstrip("\n").splitlines()[-1]
check(last == f"record file: {os.path.abspath(record)} (created, 6 records read back and verified)",
      "record line", first)
records = kalibro.read_records(record)
check(sorted(records) == ["fc1", "fc1.nuq16", "fc2", "fc2.nuq16", "fc3", "fc3.nuq16"], "record keys")
check(records["fc1"]["scale_w"].size == 128 and records["fc1"]["shift_bit"].size == 128, "fc1 factors")

# Same seed, same table (only the times differ).
a, b = run("--epochs", "3", "--seed", "7", "--record", record), run("--epochs", "3", "--seed", "7", "--record",
                                                                      record)
check(a.returncode == 0 and table(a.stdout) == table(b.stdout), "determinism", a)
check(table(a.stdout) != rows, "the seed changes the model", a)

# Bad input: one error line, status 1, nothing written.
for args, expected in [(["--epochs", "0"], "--epochs must lie in [1, 1000], not 0"),
                       (["--seed", "x"], "--seed and --epochs must be integers"),
                       (["--record", os.path.join(work, "no", "such", "r.txt")], "does not exist"),
                       (["--bogus"], "unrecognized arguments: --bogus")]:
    bad = run(*args)
    lines = bad.stderr.splitlines()
    check(bad.returncode == 1 and bad.stdout == "" and len(lines) == 1 and lines[0].startswith(
        "quantize_digits.py: error: ") and expected in lines[0], f"bad input {args}", bad)
unparsable = os.path.join(work, "unparsable.txt")
text = "record {\n  key: \"fc1\"\n  value {\n    op_data_type: 'INT8'\n  }\n}\n"
with open(unparsable, "w") as f:
    f.write(text)
bad = run("--epochs", "1", "--record", unparsable)
check(bad.returncode == 1 and len(bad.stderr.splitlines()) == 1 and "UNKNOWN_KEY_ERROR" in bad.stderr,
      "unparsable record file", bad)
with open(unparsable) as f:
    check(f.read() == text, "the unparsable record file was changed")
print("model example: ok")
