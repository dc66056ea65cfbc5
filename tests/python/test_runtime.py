"""The asynchronous runtime built at import: worker count, thread names, exit hook."""

import json

import pytest

from qel_sdk import _qel_sdk

THREAD_NAME = "qel-sdk-async-runtime"
OS_THREAD_NAME = THREAD_NAME[:15]  # Linux keeps 15 bytes of a thread name

# The names the OS gives this process's threads, for the child processes below. A thread that
# ends between the listing and the read has no file left to read.
OS_NAMES = """
import glob
def os_names():
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names
"""

# Prints the runtime as the module sees it and as the OS sees it.
REPORT = OS_NAMES + """
import json
import qel_sdk
from qel_sdk import _qel_sdk
print(json.dumps({"workers": _qel_sdk._runtime_worker_count(),
                  "names": _qel_sdk._runtime_thread_names(),
                  "os_names": os_names()}))
"""


def runtime_report(run_python, env):
    result = run_python(REPORT, env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize(
    "value, workers",
    [
        (None, 1),
        ("+4", 4),
        ("4", 4),
        ("3", 3),
        ("007", 7),
        ("4 ", 1),
        (" 4", 1),
        ("-4", 1),
        ("0", 1),
        ("+0", 1),
        ("", 1),
        ("+", 1),
        ("++4", 1),
        ("abc", 1),
        ("4a", 1),
        ("\u0664", 1),  # ARABIC-INDIC DIGIT FOUR is not an ASCII digit
        ("18446744073709551616", 1),  # 2**64 overflows
    ],
)
def test_worker_count_from_environment(run_python, value, workers):
    report = runtime_report(run_python, {"QEL_NUM_RUNTIME_THREADS": value})
    assert report["workers"] == workers
    assert report["names"] == [THREAD_NAME] * workers
    assert report["os_names"].count(OS_THREAD_NAME) == workers


@pytest.mark.parametrize(
    "value, workers",
    [
        (None, 1),
        ("+4", 4),
        ("4 ", 1),
        ("-4", 1),
        ("0", 1),
        ("", 1),
        ("abc", 1),
        ("18446744073709551615", 2**64 - 1),
        ("+18446744073709551615", 2**64 - 1),
        ("18446744073709551616", 1),
        ("99999999999999999999999", 1),
        ("4\t", 1),
        ("1_000", 1),
    ],
)
def test_worker_count_parser(value, workers):
    assert _qel_sdk._parse_runtime_thread_count(value) == workers


def test_exit_hook_is_idempotent_and_stops_every_thread(run_python):
    code = OS_NAMES + """
import atexit, time, qel_sdk
from qel_sdk import _qel_sdk
assert _qel_sdk._runtime_worker_count() == 3
assert os_names().count("qel-sdk-async-r") == 3
assert _qel_sdk.shutdown_runtime() is None
assert _qel_sdk._runtime_thread_names() == []
assert _qel_sdk._runtime_worker_count() is None
# A joined thread's /proc entry may outlive the join by a moment.
deadline = time.monotonic() + 10
while "qel-sdk-async-r" in os_names() and time.monotonic() < deadline:
    time.sleep(0.01)
assert "qel-sdk-async-r" not in os_names()
assert _qel_sdk.shutdown_runtime() is None
print("ok")
"""
    result = run_python(code, env={"QEL_NUM_RUNTIME_THREADS": "3"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    assert result.stderr == ""  # the atexit call after the manual ones is quiet too


# Registered before the import, so atexit (last in, first out) calls it after the module's
# hook: by then every runtime thread must be gone.
AT_EXIT_PROBE = OS_NAMES + """
import atexit, time
def os_thread_count():
    return os_names().count("qel-sdk-async-r")
def probe():
    from qel_sdk import _qel_sdk
    deadline = time.monotonic() + 10  # a joined thread's /proc entry may linger a moment
    while os_thread_count() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("at exit", len(_qel_sdk._runtime_thread_names()), os_thread_count())
atexit.register(probe)
"""


def test_exit_hook_runs_at_interpreter_exit(run_python):
    result = run_python(AT_EXIT_PROBE + "import qel_sdk\n", env={"QEL_NUM_RUNTIME_THREADS": "2"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "at exit 0 0"


def test_second_initialisation_keeps_the_runtime(run_python):
    code = AT_EXIT_PROBE + """
import importlib, os, qel_sdk
from qel_sdk import _qel_sdk
os.environ["QEL_NUM_RUNTIME_THREADS"] = "5"
importlib.reload(qel_sdk)
print(_qel_sdk._runtime_worker_count(), len(_qel_sdk._runtime_thread_names()))
"""
    result = run_python(code, env={"QEL_NUM_RUNTIME_THREADS": "2"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["2 2", "at exit 0 0"]


def test_runtime_that_cannot_be_built_fails_the_import(run_python):
    # Thousands of thread stacks do not fit a small address-space limit.
    code = """
import resource
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
limit = vm + 256 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    import qel_sdk
except RuntimeError as e:
    print("RuntimeError:", e)
else:
    print("imported")
"""
    result = run_python(code, env={"QEL_NUM_RUNTIME_THREADS": "100000"})
    assert result.returncode == 0, result.stderr
    line = result.stdout.strip()
    assert line.startswith("RuntimeError: The asynchronous runtime could not be built: ")
    assert "os error" in line


def test_shutdown_waits_for_running_tasks_and_cancels_queued_ones(run_python):
    code = """
import time, qel_sdk
from qel_sdk import _qel_sdk
# One worker: the first probe runs, the next two wait in its queue.
assert all(_qel_sdk._spawn_probe(300, False) for _ in range(3))
# Blocking tasks get threads of their own, named like the workers.
assert all(_qel_sdk._spawn_probe(300, True) for _ in range(2))
time.sleep(0.1)
names = _qel_sdk._runtime_thread_names()
_qel_sdk.shutdown_runtime()
finished, cancelled = _qel_sdk._probe_counts()
print(names.count("qel-sdk-async-runtime"), len(names), finished, cancelled)
# After shutdown nothing is accepted.
try:
    _qel_sdk._spawn_probe(1, True)
except RuntimeError as e:
    print("refused")
"""
    result = run_python(code, env={"QEL_NUM_RUNTIME_THREADS": "1"})
    assert result.returncode == 0, result.stderr
    # 1 worker + 2 blocking threads; 1 + 2 probes ran to the end, 2 queued were dropped.
    assert result.stdout.split() == ["3", "3", "3", "2", "refused"]


def test_forked_child_exits_without_waiting_for_the_parents_threads(run_python):
    code = """
import os, sys, time
import qel_sdk
from qel_sdk import _qel_sdk
pid = os.fork()
if pid == 0:
    # None of the parent's runtime threads exist here; the exit hook must not wait for them.
    print("child", _qel_sdk._runtime_worker_count(), _qel_sdk._runtime_thread_names(), flush=True)
    sys.exit(0)  # runs atexit
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("parent", os.waitstatus_to_exitcode(status), _qel_sdk._runtime_worker_count())
        break
    time.sleep(0.02)
else:
    os.kill(pid, 9)
    print("child hung")
"""
    result = run_python(code, env={"QEL_NUM_RUNTIME_THREADS": "2"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["child None []", "parent 0 2"]
