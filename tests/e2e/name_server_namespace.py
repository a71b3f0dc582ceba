"""The program under name servers of the test's own: a mount namespace whose
/etc/resolv.conf and /etc/hosts are the test's files, in a network with loopback only,
and a name server on `silent_address` that takes every question and answers none."""

import os
import shutil
import socket
import tempfile

from harness import enter_loopback_only_network


def name_server_namespace(test, silent_address, resolv_text, hosts_text):
    """Skips `test` where the namespace cannot be made; otherwise binds the silent name
    server and returns the wrapper that starts the program under the test's files."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        test.skipTest("a mount namespace and port 53 need root and unshare")
    problem = enter_loopback_only_network()
    if problem:
        test.skipTest(problem)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    test.addCleanup(silent.close)
    silent.bind((silent_address, 53))
    folder = tempfile.TemporaryDirectory(prefix="zephrin-names-")
    test.addCleanup(folder.cleanup)
    resolv = os.path.join(folder.name, "resolv.conf")
    with open(resolv, "w") as file:
        file.write(resolv_text)
    hosts = os.path.join(folder.name, "hosts")
    with open(hosts, "w") as file:
        file.write(hosts_text)
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"',
            "sh", resolv, hosts]
