"""The machine a benchmark ran on, printed with its figures so that a reader can tell
whether another machine's run compares: the processor's model, the instruction sets the
measured work leans on (the vector units that the cipher, the checks and the copies use),
the processors the run may use, the load, and the kernel."""

import os
import platform

# The flags that move the figures of these benches: the cipher's and the copies' vector
# units, and whether the processor runs under a hypervisor (its wake-ups cost more there).
FLAGS = ("sse4_2", "avx", "avx2", "avx512f", "avx512bw", "avx512vl", "avx512ifma", "vaes", "vpclmulqdq", "sha_ni",
         "hypervisor")


def cpu_model_and_flags():
    model, flags = "unknown", set()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model == "unknown":
                    model = value.strip()
                elif key == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    return model, [flag for flag in FLAGS if flag in flags]


def describe(cpus=None):
    """One line: model, flags, cores, the processors pinned to, the load average."""
    model, flags = cpu_model_and_flags()
    load = os.getloadavg()
    pinned = f"; pinned to processors {cpus}" if cpus else ""
    return (f"machine: {model}; flags {' '.join(flags) or 'none of ' + ' '.join(FLAGS)}; "
            f"{os.cpu_count()} processors ({len(os.sched_getaffinity(0))} usable here){pinned}; "
            f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; kernel {platform.release()}")


if __name__ == "__main__":
    print(describe())
