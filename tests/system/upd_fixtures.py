#!/usr/bin/env python3
"""Writes the configuration set of an earlier version, byte by byte.

upd_fixtures.py DIR VERSION [BETA]

DIR holds a current (2.24 beta 0) general.kov and nodes.kov, as kovconf
builds them; they are rewritten in the layout of VERSION (2.19 beta 3 up to
2.23): the version words, and every mail account in its 336-byte form
(bytes 332-335 type, accept, flags2, item count; a type-0 account's second
server block at 200, user 260, password 300, flags 330, re-login 331).
Bytes that the older layout holds but the current one has no field for are
filled with 'Z', so that a test sees what the update clears.
"""
import struct
import sys

KEY = b"Setup data on disk came from build %u.%02u/%u!\n"
GENERAL_SIZE = 2977
ACCOUNT_SIZE = 406
OLD_ACCOUNT_SIZE = 336
PLAIN = 40
ACCOUNT_COUNT_AT = 1346


class Scrambler:
    """The key-stream scrambler: the position starts over at each call, the key bytes carry on."""

    def __init__(self):
        self.k = bytearray(KEY)

    def run(self, data):
        k, last, out = self.k, len(self.k) - 1, bytearray(data)
        for p in range(len(out)):
            kp = p % len(k)
            out[p] ^= ((k[0] * kp) & 0xFF) ^ k[kp]
            k[kp] = (k[kp] + (k[kp + 1] if kp < last else k[0])) & 0xFF
            if k[kp] == 0:
                k[kp] = 1
        return bytes(out)


def read_string(buf, pos):
    end = buf.index(b"\0", pos)
    return end + 1


def items_end(buf, pos, acc):
    """Where an account's items and gateway strings end (acc is the account's last four bytes)."""
    typ, flags2, count = acc[0], acc[2], acc[3]
    for _ in range(count):
        head = buf[pos]
        pos += 2
        if head & 7 == 2:
            pos = read_string(buf, pos)
        pos += (head >> 3) * 51
    if typ & 0x40:
        pos = read_string(buf, pos)
        if flags2 & 1:
            pos = read_string(buf, pos)
    return pos


def old_account(new):
    typ = new[402] & 0x0F
    if typ == 0:
        old = new[0:180] + new[250:402] + new[402:406]
    else:
        old = bytearray(new[0:332] + new[402:406])
        if typ == 12:
            old[280:330] = b"Z" * 50  # the second server's user and password are new in 2.24
        old = bytes(old)
    return old


def main():
    d, major, minor = sys.argv[1], *map(int, sys.argv[2].split("."))
    beta = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    version = major << 8 | minor
    with open(d + "/general.kov", "rb") as f:
        data = f.read()
    rd, wr = Scrambler(), Scrambler()
    rec = bytearray(rd.run(data[0:GENERAL_SIZE]))
    assert struct.unpack_from("<HB", rec, 0) == (0x0218, 0), "not a current general.kov"
    struct.pack_into("<HB", rec, 0, version, beta)
    out = bytearray(wr.run(rec))
    pos = GENERAL_SIZE
    for _ in range(rec[ACCOUNT_COUNT_AT]):
        acc = data[pos:pos + ACCOUNT_SIZE]
        acc = acc[:PLAIN] + rd.run(acc[PLAIN:])
        pos += ACCOUNT_SIZE
        end = items_end(data, pos, acc[402:406])
        old = old_account(acc)
        out += old[:PLAIN] + wr.run(old[PLAIN:]) + data[pos:end]
        pos = end
    out += data[pos:]
    with open(d + "/general.kov", "wb") as f:
        f.write(out)
    try:
        with open(d + "/nodes.kov", "r+b") as f:
            f.write(struct.pack("<HB", version, beta))
    except FileNotFoundError:
        pass


if __name__ == "__main__":
    main()
