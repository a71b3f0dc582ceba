"""Drives build/zephrin --headless: one JSON object a line in, one a line out (fd 3)."""

import ctypes
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import urllib.request
import threading
import time

BINARY = os.environ.get("ZEPHRIN_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "zephrin")


def serve_in_background(server):
    """Serves a loopback socketserver from a daemon thread until its shutdown(); gives its
    base address, http://127.0.0.1:PORT."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


def profile_environment(home):
    """The variables that place a profile's folders (home, XDG folders, temporary
    folder) below `home`, as a started program reads them."""
    return {
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "TMPDIR": os.path.join(home, "tmp"),
    }


class Harness:
    """One running program with a private HOME and XDG folders.

    Output lines are sorted into answers (by id), events and channel messages as
    they arrive; stdout and stderr are collected for the lines the program prints.
    """

    def __init__(self, *args, edition=None, tray=None, env=None, home=None, protocol_on_stdout=False, wrapper=None,
                 read_protocol=True):
        """protocol_on_stdout starts the program without descriptor 3, so its protocol
        lines come on standard output among the lines it prints. wrapper is a command line
        the program's own is appended to (it runs the program in namespaces of its own).
        read_protocol=False leaves the protocol's stream (protocol_stream()) unread, for a
        test that reads it itself, when it chooses; answers, events and the lines printed
        on that stream are then not collected."""
        self._home_dir = None
        if home is None:
            self._home_dir = tempfile.TemporaryDirectory(prefix="zephrin-e2e-")
            home = self._home_dir.name
        self.home = home
        environment = {k: v for k, v in os.environ.items()
                       if not k.upper().endswith("_PROXY") and k not in ("CI", "FLATPAK_ID")}
        environment.update(profile_environment(home))
        for folder in ("run", "tmp"):
            os.makedirs(os.path.join(home, folder), mode=0o700, exist_ok=True)
        if env:
            for key, value in env.items():
                if value is None:
                    environment.pop(key, None)
                else:
                    environment[key] = value
        command = list(wrapper or []) + [os.path.abspath(BINARY), "--headless"]
        if edition is not None:
            command += ["--edition", edition]
        if tray is True:
            command.append("--tray")
        elif tray is False:
            command.append("--no-tray")
        command += list(args)

        if protocol_on_stdout:
            self.process = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
            self._protocol = None
        else:
            read_end, write_end = os.pipe()
            self.process = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=environment, pass_fds=(write_end, 3), preexec_fn=lambda: os.dup2(write_end, 3))
            os.close(write_end)
            self._protocol = os.fdopen(read_end, "r", encoding="utf-8", errors="replace")
        self._answers = {}
        self._events = []
        self._channels = []
        self._lines = []
        self._condition = threading.Condition()
        self._next_id = 1
        self.stdout_lines = []
        self.stderr_lines = []
        self._readers = [
            threading.Thread(target=self._read_text, args=(self.process.stderr, self.stderr_lines), daemon=True),
        ]
        if self._protocol is None:
            if read_protocol:
                self._readers.append(threading.Thread(target=self._read_mixed_stdout, daemon=True))
        else:
            if read_protocol:
                self._readers.append(threading.Thread(target=self._read_protocol, daemon=True))
            self._readers.append(
                threading.Thread(target=self._read_text, args=(self.process.stdout, self.stdout_lines), daemon=True))
        for reader in self._readers:
            reader.start()

    # Reading -----------------------------------------------------------------

    def _read_protocol(self):
        for line in self._protocol:
            line = line.strip()
            if line:
                self._take_message(json.loads(line))

    def protocol_stream(self):
        """The binary stream the protocol's lines come on (descriptor 3, or standard
        output)."""
        return self.process.stdout if self._protocol is None else self._protocol.buffer

    def _take_message(self, message):
        with self._condition:
            self._lines.append(message)
            if "event" in message:
                self._events.append(message)
            elif "channel" in message:
                self._channels.append(message)
            else:
                self._answers[json.dumps(message.get("id"))] = message
            self._condition.notify_all()

    def _read_mixed_stdout(self):
        """Standard output carrying the protocol: a JSON object with an id, an event or
        a channel is a protocol line, anything else a line the program printed."""
        for raw in self.process.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                message = json.loads(text)
            except ValueError:
                message = None
            if isinstance(message, dict) and ("id" in message or "event" in message or "channel" in message):
                self._take_message(message)
            else:
                with self._condition:
                    self.stdout_lines.append(text)
                    self._condition.notify_all()

    def _read_text(self, stream, lines):
        for raw in stream:
            with self._condition:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._condition.notify_all()

    def _wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                result = predicate()
                if result is not None:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    # Whether the program ended or still runs tells a hang from an early exit.
                    status = self.process.poll()
                    state = "is still running" if status is None else f"ended with status {status}"
                    raise TimeoutError(f"no {what} within {timeout} s; the program {state}; "
                                       f"output so far: {self._lines[-20:]}; "
                                       f"standard error so far: {self.stderr_lines[-20:]}")
                self._condition.wait(remaining)

    # Writing -----------------------------------------------------------------

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def _new_id(self):
        with self._condition:
            call_id = self._next_id
            self._next_id += 1
        return call_id

    def call_raw(self, cmd, args=None, timeout=20, **fields):
        """Sends a command call; returns the whole answer line."""
        call_id = self._new_id()
        message = {"id": call_id, "cmd": cmd, **fields}
        if args is not None:
            message["args"] = args
        self.send(message)
        key = json.dumps(call_id)
        return self._wait_for(lambda: self._answers.get(key), timeout, f"answer to {cmd}")

    def call(self, cmd, args=None, **fields):
        """Sends a command call; returns its value or raises CallRejected with the text."""
        answer = self.call_raw(cmd, args, **fields)
        if "err" in answer:
            raise CallRejected(answer["err"])
        return answer["ok"]

    def ctl(self, name, timeout=20, **fields):
        call_id = self._new_id()
        self.send({"id": call_id, "ctl": name, **fields})
        key = json.dumps(call_id)
        answer = self._wait_for(lambda: self._answers.get(key), timeout, f"answer to ctl {name}")
        if "err" in answer:
            raise CallRejected(answer["err"])
        return answer["ok"]

    def send_bytes(self, data):
        """Writes bytes as they are: lines the program may refuse."""
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def answers_to_bytes(self, data, timeout=20):
        """Writes raw lines, then a probe call; returns the answer lines written after
        `data` was sent and before the probe's answer, which shows that the program
        still answers."""
        with self._condition:
            start = len(self._lines)
        self.send_bytes(data)
        probe = self._new_id()
        self.send({"id": probe, "ctl": "window", "label": "main"})
        key = json.dumps(probe)
        self._wait_for(lambda: self._answers.get(key), timeout, "answer to the probe")
        with self._condition:
            lines = self._lines[start:]
        return [line for line in lines
                if "event" not in line and "channel" not in line and line.get("id") != probe]

    # Observing ---------------------------------------------------------------

    def events(self, name=None):
        with self._condition:
            return [e for e in self._events if name is None or e["event"] == name]

    def wait_event(self, name, timeout=20, window=None):
        def find():
            for event in self._events:
                if event["event"] == name and (window is None or event.get("window") == window):
                    return event
            return None
        return self._wait_for(find, timeout, f"event {name}")

    def channel_messages(self, channel=None):
        with self._condition:
            return [m for m in self._channels if channel is None or m["channel"] == channel]

    def wait_stdout(self, text, timeout=20):
        return self._wait_for(lambda: next((l for l in self.stdout_lines if text in l), None),
                              timeout, f"stdout line with {text!r}")

    def wait_stderr(self, text, timeout=20):
        return self._wait_for(lambda: next((l for l in self.stderr_lines if text in l), None),
                              timeout, f"stderr line with {text!r}")

    # Ending ------------------------------------------------------------------

    def close_stdin(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()

    def wait(self, timeout=20):
        """Waits for the program to end; returns its exit status."""
        code = self.process.wait(timeout)
        for reader in self._readers:
            reader.join(5)
        return code

    def finish(self, timeout=20):
        """Ends input (an exit request) and returns the exit status."""
        self.close_stdin()
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream and not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass
        if self._protocol is not None:
            self._protocol.close()
        if self._home_dir is not None:
            # A child the program started may outlive it for a moment and still write
            # into the home.
            for _ in range(100):
                try:
                    self._home_dir.cleanup()
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                self._home_dir.cleanup()
        return False


class CallRejected(Exception):
    """A call answered with "err"; str() is the rejection value."""

    def __init__(self, value):
        super().__init__(value if isinstance(value, str) else json.dumps(value))
        self.value = value


# The scripted desktop of the headless backend ------------------------------------

def monitor(x, y, width, height, work_area=None, scale=1.0, primary=False):
    """One monitor for Harness.set_monitors; work_area is (x, y, width, height)."""
    value = {"x": x, "y": y, "width": width, "height": height, "scale": scale, "primary": primary}
    if work_area is not None:
        wx, wy, ww, wh = work_area
        value["work_area"] = {"x": wx, "y": wy, "width": ww, "height": wh}
    return value


def _set_monitors(self, *monitors):
    """Replaces the desktop's monitors (see monitor()); returns them as the program sees them."""
    return self.ctl("monitors", monitors=list(monitors))


def _set_cursor(self, x, y, button=None):
    """Moves the pointer (physical pixels) and, when given, presses or releases the left button."""
    fields = {"x": x, "y": y}
    if button is not None:
        fields["button"] = button
    return self.ctl("cursor", **fields)


def _set_foreground(self, label):
    """Makes a window of any program the focused one; None leaves no window focused."""
    return self.ctl("foreground", label=label)["label"]


Harness.set_monitors = _set_monitors
Harness.set_cursor = _set_cursor
Harness.set_foreground = _set_foreground


# Steps several tests share ----------------------------------------------------------

def enter_loopback_only_network():
    """Moves the calling thread, and every thread and child it starts from now on, into a
    network namespace of its own where only loopback is up, so nothing it runs can reach
    another host or ask a name server. Returns None, or why the namespace cannot be made
    (it needs root or a user namespace); under scripts/loopback-only the whole run is
    already in one, which is good enough."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        if os.environ.get("ZEPHRIN_LOOPBACK_ONLY") == "1":
            return None
        return f"no network namespace of its own ({os.strerror(ctypes.get_errno())}; it needs root)"
    up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    if up.returncode != 0:
        return f"loopback did not come up in the new network namespace: {up.stderr.strip()}"
    return None


CLONE_NEWNET = 0x40000000


def assert_other_commands_answer(test, h, timeout):
    """While other calls wait, a file-system check and a read of stored settings each
    answer within a second; `timeout` bounds each call itself."""
    config = os.path.join(h.home, ".config", "com.kestrelia.veltrix.zephrin")
    os.makedirs(config, exist_ok=True)
    for cmd, args in (("plugin:fs|exists", {"path": config}), ("get_ssh_servers", None)):
        started = time.monotonic()
        answer = h.call_raw(cmd, args, timeout=timeout)
        elapsed = time.monotonic() - started
        test.assertIn("ok", answer)
        test.assertLess(elapsed, 1.0, f"{cmd} took {elapsed:.1f} s")


def wait_until(predicate, timeout=20, what="condition", interval=0.05):
    """Polls predicate until it returns something true and returns that; fails after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(interval)


def link_program_into_folder(prefix):
    """Makes a folder beside the program holding a hard link of it as "zephrin" (a copy where
    links fail) and returns (folder, program). The program's resources are the files of its own
    folder, so a test puts the assistant double there; the folder sits beside the program so
    the hard link stays on one file system."""
    binary = os.path.abspath(BINARY)
    folder = tempfile.mkdtemp(prefix=prefix, dir=os.path.dirname(binary))
    program = os.path.join(folder, "zephrin")
    try:
        os.link(binary, program)
    except OSError:
        shutil.copy2(binary, program)
    return folder, program


def run_program_from_own_folder(test, prefix, doubles):
    """For the rest of `test`, the program runs from a folder of its own (see
    link_program_into_folder) that also holds `doubles` (a file name for each file copied
    in), with a fresh home. Gives (folder, home); both go, and the usual program comes
    back, when the test ends."""
    global BINARY
    folder, program = link_program_into_folder(prefix)
    test.addCleanup(shutil.rmtree, folder, True)
    for name, source in doubles.items():
        shutil.copy2(source, os.path.join(folder, name))
    test.addCleanup(setattr, sys.modules[__name__], "BINARY", BINARY)
    BINARY = program
    home = tempfile.mkdtemp(prefix="zephrin-e2e-")
    test.addCleanup(shutil.rmtree, home, True)
    return folder, home


class FakeModelServer:
    """tests/fixtures/fake_model_server.py in a child process, at `url`."""

    SCRIPT = os.path.join(os.path.dirname(__file__), "..", "fixtures", "fake_model_server.py")

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, self.SCRIPT], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().strip())
        self.url = f"http://127.0.0.1:{self.port}"

    def _post(self, path, body):
        urllib.request.urlopen(urllib.request.Request(self.url + path, data=body, method="POST")).read()

    def script(self, reply):
        """Queues a reply script for the next request to its path."""
        self._post("/_script", json.dumps(reply).encode())

    def script_tool_call(self, name, arguments, path="/api/v1/chat/completions"):
        """Queues a streamed reply that asks for one call of the tool with these arguments."""
        call = {"index": 0, "id": "call_1", "function": {"name": name, "arguments": json.dumps(arguments)}}
        self.script({"path": path, "send": [
            "data: " + json.dumps({"choices": [{"index": 0, "delta": {"tool_calls": [call]}}]}) + "\n\n",
            "data: " + json.dumps({"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}) + "\n\n",
            "data: [DONE]\n\n"]})

    def reset(self):
        self._post("/_reset", b"")

    def requests(self):
        """What it has been asked, oldest first: each request's method, path, headers and body."""
        with urllib.request.urlopen(self.url + "/_requests") as answer:
            return json.loads(answer.read())

    def chat_requests(self):
        """The requests for a chat completion, oldest first."""
        return [r for r in self.requests() if r["path"].endswith("/chat/completions")]

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
