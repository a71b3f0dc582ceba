#!/usr/bin/env python3
"""The headless harness per call, against a bare C++ JSON-lines echo.

Every side gets the same input: one "greet" call a line, 20,000 of them written as fast
as the side takes them, and answers each with one line on descriptor 3. The echo
(bench/harness_echo.cpp, built beside the program) parses each line with nlohmann-json
and writes the greeting back, one write per answer; the gathering echo (the same with
--gather) writes the answers to the lines of one read in one write, as the harness does
with lines that arrive together; the program runs its whole start-up, the strict
reader, the dispatcher, the access check and the command. --baseline adds an earlier
build of the program as one more side, for a before/after in one run. Per run and side
this prints:

  ready       start of the process to the answer of a first call
  calls       the first of the 20,000 calls written to the last answer read
  per call    calls / 20,000
  to exit     start of the process to its end after the end of its input
  exit        the end of its input to its end (the harness owes a 300 ms grace there)

Runs alternate between the sides so a load on the machine falls on all; the summary
gives min and median of each, the ratios of each program side over each echo (fastest
against fastest, median against median, and the median of the runs' own ratios) and
the load average.

    bench/harness_per_call.py [--runs N] [--calls N] [--binary build/zephrin] [--echo build/bench/harness_echo]
                              [--baseline OTHER_BUILD/zephrin]
"""

import argparse
import json
import os
import statistics
import tempfile
import threading
import time

import headless_process

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build")


def call_line(call_id):
    return (json.dumps({"id": call_id, "cmd": "greet", "args": {"name": f"caller {call_id}"}}) + "\n").encode()


def one_run(command, calls, home):
    started = time.monotonic()
    process, answers = headless_process.start(command, home)
    try:
        process.stdin.write(call_line(0))
        process.stdin.flush()
        first = json.loads(answers.readline())
        if first.get("id") != 0 or "ok" not in first:
            raise RuntimeError(f"{command[0]}: unexpected first answer {first}")
        ready = time.monotonic() - started

        batch = b"".join(call_line(i) for i in range(1, calls + 1))

        def write_all():
            process.stdin.write(batch)
            process.stdin.flush()

        writer = threading.Thread(target=write_all)
        calls_started = time.monotonic()
        writer.start()
        seen = 0
        last_id = None
        for line in answers:
            answer = json.loads(line)
            if "id" in answer:
                if "ok" not in answer:
                    raise RuntimeError(f"{command[0]}: a call failed: {answer}")
                seen += 1
                last_id = answer["id"]
                if seen == calls:
                    break
        calls_time = time.monotonic() - calls_started
        writer.join()
        input_ended = time.monotonic()
        process.stdin.close()
        process.wait(60)
        ended = time.monotonic()
        to_exit = ended - started
        if seen != calls:
            raise RuntimeError(f"{command[0]}: {seen} answers of {calls} (last {last_id})")
        return {"ready": ready, "calls": calls_time, "per_call_us": calls_time / calls * 1e6, "to_exit": to_exit,
                "exit": ended - input_ended}
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        answers.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--binary", default=os.path.join(BUILD, "zephrin"))
    parser.add_argument("--echo", default=os.path.join(BUILD, "bench", "harness_echo"))
    parser.add_argument("--baseline", help="an earlier build of the program, run as one more side")
    args = parser.parse_args()
    echoes = {
        "echo": [os.path.abspath(args.echo)],
        "gathering echo": [os.path.abspath(args.echo), "--gather"],
    }
    programs = {"harness": [os.path.abspath(args.binary), "--headless"]}
    if args.baseline:
        programs["baseline"] = [os.path.abspath(args.baseline), "--headless"]
    sides = {**echoes, **programs}
    for name, command in sides.items():
        print(f"{name}: {' '.join(command)}")
    results = {name: [] for name in sides}
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="zephrin-bench-") as home:
        for run in range(args.runs):
            for name, command in sides.items():
                result = one_run(command, args.calls, home)
                results[name].append(result)
                print(f"run {run + 1} {name:14} ready {result['ready'] * 1000:7.1f} ms  calls {result['calls']:6.3f} s  "
                      f"per call {result['per_call_us']:6.2f} us  to exit {result['to_exit']:6.3f} s  "
                      f"exit {result['exit']:6.3f} s", flush=True)
    load_after = os.getloadavg()

    print(f"\n{args.calls} calls a run, {args.runs} runs a side, interleaved; "
          f"load average {load_before[0]:.2f} before, {load_after[0]:.2f} after ({os.cpu_count()} cores)")
    for key, scale, unit in (("per_call_us", 1, "us"), ("ready", 1000, "ms"), ("to_exit", 1, "s"), ("exit", 1, "s")):
        print(key)
        for name in sides:
            values = [r[key] * scale for r in results[name]]
            print(f"  {name:14} min {min(values):8.3f} median {statistics.median(values):8.3f} {unit}")
        for program in programs:
            for echo in echoes:
                mine = [r[key] for r in results[program]]
                theirs = [r[key] for r in results[echo]]
                per_run = [m / t for m, t in zip(mine, theirs)]
                print(f"  {program} / {echo}: ratio min {min(mine) / min(theirs):5.2f} "
                      f"median {statistics.median(mine) / statistics.median(theirs):5.2f} "
                      f"median of the runs' ratios {statistics.median(per_run):5.2f}")


if __name__ == "__main__":
    main()
