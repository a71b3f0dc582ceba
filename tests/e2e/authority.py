"""A private certificate authority and a server certificate for 127.0.0.1, made with the
openssl program in a folder of the test's, as the C++ tests make theirs
(tests/support/http_test_server.h, TestAuthority)."""

import os
import subprocess


def make_authority(folder, root_name):
    """Writes ca.pem (the root, named `root_name`), server.pem and server.key into
    `folder`; returns their paths as (ca, certificate, key)."""

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", f"/CN={root_name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))
