"""A multicast DNS responder for the discovery tests, run inside a network namespace.

Usage: mdns_responder.py INTERFACE LOG SCENARIO_JSON
Joins 224.0.0.251 and ff02::fb on INTERFACE, port 5353. Every query that arrives from
a port other than 5353 (a one-shot querier) is written to LOG as one JSON line
{"family", "source", "port", "hex"} and answered by unicast to its sender with the
scenario's replies. Writes "ready" to standard output once it listens; stops when
standard input closes.

A reply of the scenario is an object:
  family      "v4", "v6" or "any" (default): which queries it answers
  instance    instance label (default "Box-1"); host labels (default "box-1.local"); port
  id          "same" (default), "other" or "zero"
  qr          false sends it with the QR bit clear
  srv         false leaves the SRV record out
  self_pointer true makes the PTR's target a compression pointer to itself
  from        "mdns" (default: the 5353 socket), "ephemeral" (another port, same
              address) or an IPv4 address of this namespace to send from
  from_port   with an address in "from": the port to send from (default: any)
"""

import json
import select
import socket
import struct
import sys

SERVICE = ["_veltrix", "_tcp", "local"]


def name(labels):
    out = b""
    for label in labels:
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def record(owner, rtype, data):
    return owner + struct.pack(">HHIH", rtype, 0x8001, 120, len(data)) + data


def build_reply(query_id, shape):
    reply_id = {"same": query_id, "other": query_id ^ 0x5A5A, "zero": 0}[shape.get("id", "same")]
    flags = 0x8400 if shape.get("qr", True) else 0x0400
    instance = [shape.get("instance", "Box-1")] + SERVICE
    host = shape.get("host", "box-1.local").split(".")
    port = shape.get("port", 8443)
    body = b""
    answers = 1
    ptr_owner = name(SERVICE)
    offset = 12 + len(ptr_owner) + 10
    if shape.get("self_pointer"):
        ptr_data = struct.pack(">H", 0xC000 | offset)
    else:
        ptr_data = name(instance)
    body += record(ptr_owner, 12, ptr_data)
    additional = 0
    if shape.get("srv", True):
        body += record(name(instance), 33, struct.pack(">HHH", 0, 0, port) + name(host))
        additional = 1
    return struct.pack(">HHHHHH", reply_id, flags, 0, answers, 0, additional) + body


def main():
    interface, log_path, scenario = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    index = socket.if_nametoindex(interface)
    replies = scenario.get("replies", [])

    v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    v4.bind(("0.0.0.0", 5353))
    membership = struct.pack("4s4si", socket.inet_aton("224.0.0.251"), socket.inet_aton("0.0.0.0"), index)
    v4.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)

    v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6.bind(("::", 5353))
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                  socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("@I", index))

    print("ready", flush=True)
    log = open(log_path, "a")
    while True:
        readable, _, _ = select.select([v4, v6, sys.stdin], [], [])
        if sys.stdin in readable and not sys.stdin.read(1):
            return
        for sock in (v4, v6):
            if sock not in readable:
                continue
            data, sender = sock.recvfrom(9000)
            if sender[1] == 5353 or len(data) < 12:
                continue
            family = "v4" if sock is v4 else "v6"
            log.write(json.dumps({"family": family, "source": sender[0], "port": sender[1], "hex": data.hex()}) + "\n")
            log.flush()
            query_id = struct.unpack(">H", data[:2])[0]
            for shape in replies:
                if shape.get("family", "any") not in ("any", family):
                    continue
                datagram = build_reply(query_id, shape)
                source = shape.get("from", "mdns")
                if source == "mdns":
                    sock.sendto(datagram, sender)
                    continue
                other = socket.socket(sock.family, socket.SOCK_DGRAM)
                if source != "ephemeral":
                    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    other.bind((source, shape.get("from_port", 0)))
                other.sendto(datagram, sender)
                other.close()


if __name__ == "__main__":
    main()
