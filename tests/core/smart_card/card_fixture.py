#!/usr/bin/python3
"""Makes a SoftHSM2 token with an RSA-2048 and a P-256 key and their certificates,
signed by a test CA, plus a server certificate for localhost from the same CA.

    card_fixture.py FOLDER

FOLDER receives softhsm2.conf (point SOFTHSM2_CONF at it), tokens/, ca.pem,
server.pem, server-key.pem, rsa.der, ec.der and token.json: {"pin", "so_pin",
"module", "rsa_id", "ec_id", "label", "serial"}. Needs openssl, softhsm2-util and
pkcs11-tool (opensc).
"""

import json
import os
import subprocess
import sys

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "1234"
SO_PIN = "12345678"
LABEL = "Zephrin Test"


def run(*args, env=None):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)


def certificate(folder, name, key_args, subject, extensions):
    key = os.path.join(folder, f"{name}-key.pem")
    csr = os.path.join(folder, f"{name}.csr")
    pem = os.path.join(folder, f"{name}.pem")
    ext = os.path.join(folder, f"{name}.ext")
    run("openssl", "genpkey", *key_args, "-out", key)
    run("openssl", "req", "-new", "-key", key, "-subj", subject, "-out", csr)
    with open(ext, "w") as file:
        file.write(extensions)
    run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(folder, "ca.pem"), "-CAkey",
        os.path.join(folder, "ca-key.pem"), "-CAcreateserial", "-days", "2", "-sha256", "-extfile", ext, "-out", pem)
    run("openssl", "x509", "-in", pem, "-outform", "DER", "-out", os.path.join(folder, f"{name}.der"))
    run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER", "-out",
        os.path.join(folder, f"{name}-key.der"))


def main():
    folder = os.path.abspath(sys.argv[1])
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens, exist_ok=True)
    conf = os.path.join(folder, "softhsm2.conf")
    with open(conf, "w") as file:
        file.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
    env = dict(os.environ, SOFTHSM2_CONF=conf)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(folder, "ca-key.pem"),
        "-out", os.path.join(folder, "ca.pem"), "-days", "2", "-subj", "/CN=Zephrin Test CA")
    client = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n"
    certificate(folder, "rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"], "/CN=Card RSA", client)
    certificate(folder, "ec", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "/CN=Card EC", client)
    certificate(folder, "server", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "/CN=localhost",
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,DNS:court.pst.processotelematico.giustizia.it\n")

    run("softhsm2-util", "--init-token", "--free", "--label", LABEL, "--pin", PIN, "--so-pin", SO_PIN, env=env)
    for name, key_id in (("rsa", "0aff"), ("ec", "02")):
        for kind, suffix in (("privkey", "-key.der"), ("cert", ".der")):
            run("pkcs11-tool", "--module", MODULE, "--token-label", LABEL, "--login", "--pin", PIN, "--write-object",
                os.path.join(folder, name + suffix), "--type", kind, "--id", key_id, "--label", f"{name} {kind}",
                env=env)
    serial = subprocess.run(["softhsm2-util", "--show-slots"], check=True, capture_output=True, text=True,
                            env=env).stdout
    serial = next(line.split(":", 1)[1].strip() for line in serial.splitlines()
                  if line.strip().startswith("Serial number:") and line.split(":", 1)[1].strip())
    with open(os.path.join(folder, "token.json"), "w") as file:
        json.dump({"pin": PIN, "so_pin": SO_PIN, "module": MODULE, "rsa_id": "0aff", "ec_id": "02", "label": LABEL,
                   "serial": serial}, file)


if __name__ == "__main__":
    main()
