"""The deployment's processes and threads as /proc shows them, for the soak and load scripts.

A process is labelled with its program's name; a component container also with its --name, so
that the containers of one launch are told apart.
"""
import os


def _argv(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]


def processes():
    """(pid, label) of every process but the caller; "?" for one without a command line."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            argv = _argv(pid)
        except OSError:
            continue  # ended meanwhile
        label = os.path.basename(argv[0]) if argv else "?"
        if "--name" in argv[:-1]:
            label += ":" + argv[argv.index("--name") + 1]
        yield int(pid), label


def thread_cpu(pid):
    """tid -> (thread name, CPU seconds: user + system) of one process; empty once it ended."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            # The name may hold spaces and parentheses: it ends at the last ")".
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / tick)
        except (OSError, ValueError, IndexError):
            continue  # a thread that ended meanwhile
    return out


def thread_wakeups(pid):
    """tid -> (thread name, voluntary context switches so far) of one process: each is a sleep
    the thread went into of its own accord, so their rate is how often it wakes. Empty once the
    process ended."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            name, switches = None, None
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key == "Name":
                        name = value.strip()
                    elif key == "voluntary_ctxt_switches":
                        switches = int(value)
            if name is not None and switches is not None:
                out[int(tid)] = (name, switches)
        except (OSError, ValueError):
            continue  # a thread that ended meanwhile
    return out


def memory_kib(pid, keys=("VmRSS", "RssAnon")):
    """The asked fields of /proc/PID/status in KiB (those present; none for a kernel thread)."""
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in keys:
                    fields[key] = int(value.split()[0])
    except (OSError, ValueError, IndexError):
        return {}
    return fields
