"""Starts the harness (or a stand-in that speaks its lines) with a private profile for
the benchmarks: answers come on descriptor 3, read through the returned file."""

import json
import os
import subprocess
import threading


def private_environment(home):
    """The environment with every profile folder inside `home` and no proxy variables."""
    env = {k: v for k, v in os.environ.items() if not k.upper().endswith("_PROXY")}
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "TMPDIR": os.path.join(home, "tmp"),
    })
    for folder in ("run", "tmp"):
        os.makedirs(os.path.join(home, folder), mode=0o700, exist_ok=True)
    return env


def start(command, home):
    """The process, its standard input a pipe, and the binary reader of its answers."""
    read_end, write_end = os.pipe()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=private_environment(home),
                               pass_fds=(write_end, 3), preexec_fn=lambda: os.dup2(write_end, 3))
    os.close(write_end)
    return process, os.fdopen(read_end, "rb")


def wait_ready(process, answers):
    """Waits for the answer to a first control, once the harness reads its lines."""
    process.stdin.write(b'{"id":0,"ctl":"window","label":"main"}\n')
    process.stdin.flush()
    answers.readline()


def answer_to(process, answers, line, call_id=1):
    """Writes `line` (bytes, a call with `call_id`) from a thread of its own, as a large
    line must be written while answers are read, and returns that call's answer."""
    writer = threading.Thread(target=lambda: (process.stdin.write(line), process.stdin.flush()))
    writer.start()
    try:
        while True:
            answer = answers.readline()
            if not answer:
                raise RuntimeError("the program ended before it answered")
            value = json.loads(answer)
            if value.get("id") == call_id:
                return value
    finally:
        writer.join()


class CppReader:
    """The program driven by bench/answer_reader (C++): a first control is answered, then
    `pid` names the program, which waits until send() writes `line` (a call with id 1)
    and reads its answer as fast as the program writes it; finish() ends the program.
    The answer's report: elapsed_s, ok, answer_bytes, head (its first bytes in hex), err."""

    def __init__(self, binary, line, home, build=None):
        build = build or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
        self.line_file = os.path.join(home, "line.json")
        with open(self.line_file, "wb") as file:
            file.write(line)
        self.reader = subprocess.Popen([os.path.join(build, "bench", "answer_reader"), self.line_file, "--", binary,
                                        "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       env=private_environment(home))
        self.pid = json.loads(self.reader.stdout.readline())["pid"]

    def send(self):
        self.reader.stdin.write(b"\n")
        self.reader.stdin.flush()
        report = self.reader.stdout.readline()
        if not report:
            raise RuntimeError("answer_reader ended before the answer")
        return json.loads(report)

    def finish(self):
        self.reader.stdin.write(b"\n")
        self.reader.stdin.close()
        self.reader.wait(60)
        os.unlink(self.line_file)

    def kill(self):
        if self.reader.poll() is None:
            self.reader.kill()
            self.reader.wait()
