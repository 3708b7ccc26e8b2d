#!/usr/bin/env python3
"""A DNS responder for tests that answers every query with a reply crafted
for one fault (or a good MX answer), on UDP 127.0.0.1:PORT and, with
--tcp, on TCP as well.

    dns_responder.py PORT MODE [--tcp] [--ready FILE]

Modes:
  mx          MX 10 a.<name> and MX 5 b.<name>, an A record 127.0.0.5 for b
  loop        an answer whose name is a compression pointer to itself
  wrongid     the good answer with another ID
  wrongsrc    the good answer, sent from another port
  tc          the truncation bit and no records
  nxdomain    rcode 3 without the authoritative bit
  nxdomain-aa rcode 3 with the authoritative bit
  servfail    rcode 2
Writes FILE once it listens, then serves until killed.
"""
import socket
import struct
import sys
import threading


def question_end(q):
    i = 12
    while q[i] != 0:
        i += 1 + q[i]
    return i + 5


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def reply(q, mode):
    qid = struct.unpack(">H", q[:2])[0]
    qend = question_end(q)
    question = q[12:qend]
    qname = []
    i = 12
    while q[i] != 0:
        qname.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    dom = ".".join(qname)
    flags1, flags2 = 0x81, 0x80  # QR RD, RA
    an, ns, ar, body = 0, 0, 0, b""
    if mode in ("mx", "wrongid", "wrongsrc"):
        def mx(pref, host):
            rdata = struct.pack(">H", pref) + name(host)
            return b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, len(rdata)) + rdata
        body = mx(10, "a." + dom) + mx(5, "b." + dom)
        body += name("b." + dom) + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 5])
        an, ar = 2, 1
        if mode == "wrongid":
            qid ^= 0x5a5a
    elif mode == "loop":
        # The record's name is a pointer to the record's own first byte.
        at = len(q[:qend])
        body = bytes([0xC0 | (at >> 8), at & 0xFF]) + struct.pack(">HHIH", 15, 1, 60, 3) + b"\0\0\0"
        an = 1
    elif mode == "tc":
        flags1 |= 0x02
    elif mode == "nxdomain":
        flags2 |= 3
    elif mode == "nxdomain-aa":
        flags1 |= 0x04
        flags2 |= 3
    elif mode == "servfail":
        flags2 |= 2
    header = struct.pack(">HBBHHHH", qid, flags1, flags2, 1, an, ns, ar)
    return header + question + body


def serve_udp(sock, other, mode):
    while True:
        q, addr = sock.recvfrom(512)
        r = reply(q, mode)
        (other if mode == "wrongsrc" else sock).sendto(r, addr)


def serve_tcp(srv, mode):
    while True:
        c, _ = srv.accept()
        try:
            n = struct.unpack(">H", c.recv(2))[0]
            q = b""
            while len(q) < n:
                q += c.recv(n - len(q))
            r = reply(q, mode)
            c.sendall(struct.pack(">H", len(r)) + r)
        finally:
            c.close()


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    if "--tcp" in sys.argv:
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind(("127.0.0.1", port))
        tcp.listen(8)
        threading.Thread(target=serve_tcp, args=(tcp, mode), daemon=True).start()
    if "--ready" in sys.argv:
        with open(sys.argv[sys.argv.index("--ready") + 1], "w") as f:
            f.write("ready\n")
    serve_udp(udp, other, mode)


main()
