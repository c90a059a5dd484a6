#!/usr/bin/env python3
"""Sends first REGISTER and INVITE requests (new Call-ID, no credentials) to a
signalling server on loopback, interleaving a known and an unknown account,
and prints the median time to the 401 of each kind.

Usage: probe.py PORT KNOWN_PREFIX ACCOUNTS SAMPLES
  the known accounts are KNOWN_PREFIX0001..; the unknown ones are names no
  account has, of the same length.
"""
import socket
import statistics
import sys
import time
import uuid


def request(method, user, local_port, server_port):
    cid = uuid.uuid4().hex
    branch = "z9hG4bK" + uuid.uuid4().hex[:16]
    lines = [
        f"{method} sip:{'callee@' if method == 'INVITE' else ''}127.0.0.1:{server_port} SIP/2.0",
        f"Via: SIP/2.0/UDP 127.0.0.1:{local_port};branch={branch};rport",
        "Max-Forwards: 70",
        f"From: <sip:{user}@127.0.0.1>;tag={uuid.uuid4().hex[:8]}",
        f"To: <sip:{user if method == 'REGISTER' else 'callee'}@127.0.0.1>",
        f"Call-ID: {cid}",
        f"CSeq: 1 {method}",
        f"Contact: <sip:{user}@127.0.0.1:{local_port}>",
    ]
    if method == "REGISTER":
        lines.append("Expires: 60")
    lines += ["Content-Length: 0", "", ""]
    return cid, "\r\n".join(lines).encode()


def first_challenge(sock, method, user, server_port):
    """Seconds from sending the request to its 401; None without one."""
    cid, data = request(method, user, sock.getsockname()[1], server_port)
    start = time.perf_counter()
    sock.sendto(data, ("127.0.0.1", server_port))
    deadline = start + 5
    while True:
        sock.settimeout(max(0.001, deadline - time.perf_counter()))
        try:
            answer = sock.recv(65535)
        except socket.timeout:
            return None
        if cid.encode() not in answer:
            continue
        code = answer.split(b" ", 2)[1]
        if code == b"401":
            return time.perf_counter() - start
        if not code.startswith(b"1"):
            return None


def main():
    port, prefix, accounts, samples = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    times = {}
    # A few requests first, so that no kind pays the first statements.
    for i in range(4):
        for method in ("REGISTER", "INVITE"):
            first_challenge(sock, method, f"{prefix}{accounts - i:04d}", port)
            first_challenge(sock, method, f"zz{i:0{len(prefix) + 2}d}", port)
    for i in range(samples):
        for method in ("REGISTER", "INVITE"):
            kinds = [("known", f"{prefix}{i % (accounts - 4) + 1:04d}"),
                     ("unknown", f"q{uuid.uuid4().hex[:len(prefix) + 3]}")]
            if i % 2:
                kinds.reverse()
            for kind, user in kinds:
                t = first_challenge(sock, method, user, port)
                times.setdefault((method, kind), []).append(t)
    print(f"first 401, {samples} interleaved samples each (ms):")
    print(f"{'request':10} {'account':8} {'median':>8} {'min':>8} {'max':>8} {'lost':>5}")
    medians = {}
    for (method, kind), values in sorted(times.items()):
        got = [v * 1000 for v in values if v is not None]
        lost = len(values) - len(got)
        if not got:
            print(f"{method:10} {kind:8} {'-':>8} {'-':>8} {'-':>8} {lost:5d}")
            continue
        medians[(method, kind)] = statistics.median(got)
        print(f"{method:10} {kind:8} {medians[(method, kind)]:8.3f} {min(got):8.3f} {max(got):8.3f} {lost:5d}")
    for method in ("REGISTER", "INVITE"):
        k, u = medians.get((method, "known")), medians.get((method, "unknown"))
        if k and u:
            print(f"{method}: known/unknown median ratio {k / u:.2f}")


if __name__ == "__main__":
    main()
