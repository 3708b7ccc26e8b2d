#!/usr/bin/env python3
"""Writes the configuration set of an earlier version, byte by byte.

upd_fixtures.py DIR VERSION [BETA] [ROUTES]

DIR holds a current (2.24 beta 0) general.kov and nodes.kov, as kovconf
builds them; they are rewritten in the layout of VERSION (2.19 beta 3 up to
2.23): the version words, and every mail account in its 336-byte form
(bytes 332-335 type, accept, flags2, item count; a type-0 account's second
server block at 200, user 260, password 300, flags 330, re-login 331).
Before 2.19 beta 2 the header rules (of the account items and of the
e-mail fetch links of nodes.kov) are in their old layout: kind 0 To/Cc,
1 From, 2 Subject, 3-6 Return-Path, Received, Organization, Reply-To; bit 3
the test, bits 4-5 the chaining; the text the bare pattern.
1.18 and 1.19 (ROUTES: "Node name=mask,mask;..." gives nodes route
entries): the record is 2215 (1.18) or 2295 bytes long, the main address
lies at 838 and the address list holds only the further addresses, the
co-operating mailer's bits 1-4 sit in the low nibble of byte 852, accounts
have no items, and each node has one address and seven sub-record offsets
(statistics, route entries, fetch link, send link, secrets, file box,
packing), its route entries (25 bytes each, their count in record byte 31)
right behind its name.
ftpserv.kov: its 1034-byte header is 1031 bytes long before 2.24 and 1027
before 2.20 beta 2 (the bytes cut off must be zero).
Before 2.02 every mask of an EXCEPT line of route.kov starts with 'x'.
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


OLD_NAMES = {b"Return-Path:": 3, b"Received:": 4, b"Organization:": 5, b"Reply-To:": 6}
FETCH_SIZES = {1: 241, 2: 10, 3: 463, 4: 115, 5: 74}
SEND_SIZES = {1: 242, 2: 161, 3: 463, 4: 115, 5: 74}


def old_rule(rule):
    """A rule of the present layout in the layout before 2.20."""
    flags = rule[0]
    assert flags & 0x94 == 0, "no old form for negated rules or test 2"
    keep = (flags & 0x08) | ((flags & 0x60) >> 1)
    text = bytes(rule[1:51])
    if flags & 3 == 3:
        name, _, pattern = text.partition(b"\0")
        kind = OLD_NAMES[name]
        text = pattern.rstrip(b"\0").ljust(50, b"\0")
    else:
        kind = {1: 0, 0: 1, 2: 2}[flags & 3]
    return bytes([kind | keep]) + text


def old_rules_at(buf, pos, count):
    for i in range(count):
        at = pos + 51 * i
        buf[at:at + 51] = old_rule(buf[at:at + 51])


def u32(buf, at):
    return struct.unpack_from("<I", buf, at)[0]


def old_node_rules(nodes):
    """Every e-mail fetch link's rules in the old layout (a file as kovconf writes it: no stubs)."""
    count = struct.unpack_from("<H", nodes, 3)[0]
    pos = 9
    for _ in range(count):
        offs = [u32(nodes, pos + 56 + 4 * s) for s in range(6)]
        kinds = nodes[pos + 4]
        end = pos + 80 + 10 * nodes[pos + 22]
        end = read_string(nodes, end)
        if offs[4]:
            end = read_string(nodes, end)
        sizes = [32, 0, 0, 0, 0, 88]
        for slot, kind, table in ((1, (kinds >> 3) & 7, FETCH_SIZES), (2, kinds & 7, SEND_SIZES)):
            if offs[slot] and kind in table:
                at = offs[slot]
                sizes[slot] = table[kind]
                if kind == 2 and slot == 1:
                    sizes[slot] += 51 * nodes[at]
                    old_rules_at(nodes, at + 10, nodes[at])
                if kind == 3 and nodes[at + 142] & 0x08:
                    sizes[slot] += 160 * nodes[at + 143]
        if offs[3]:
            sizes[3] = 2 + nodes[offs[3] + 1]
        grew = True
        while grew:
            grew = False
            for s in range(6):
                if s != 4 and offs[s] and offs[s] == end and sizes[s]:
                    end += sizes[s]
                    sizes[s] = 0
                    grew = True
        pos = end


def read_string(buf, pos):
    end = buf.index(b"\0", pos)
    return end + 1


def items_end(buf, pos, acc, old_rules):
    """Where an account's items and gateway strings end (acc is the account's last four bytes)."""
    typ, flags2, count = acc[0], acc[2], acc[3]
    for _ in range(count):
        head = buf[pos]
        pos += 2
        if head & 7 == 2:
            pos = read_string(buf, pos)
        if old_rules:
            old_rules_at(buf, pos, head >> 3)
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


def node_v119(nodes, pos, routes):
    """One node of the current layout at pos, in the 1.19 layout; and where the next one starts."""
    offs = [u32(nodes, pos + 56 + 4 * s) for s in range(6)]
    kinds = nodes[pos + 4]
    assert nodes[pos + 22] == 1, "1.19 nodes have one address"
    rec = bytearray(nodes[pos:pos + 56])
    end = pos + 80 + 10
    name_end = read_string(nodes, end)
    name = bytes(nodes[end:name_end - 1]).decode()
    inline = bytearray(nodes[pos + 80:name_end])
    end = name_end
    box = None
    if offs[4]:
        box = len(inline)
        box_end = read_string(nodes, end)
        inline += nodes[end:box_end]
        end = box_end
    subs = {}
    sizes = {0: 32, 5: 88}
    for slot, kind, table in ((1, (kinds >> 3) & 7, FETCH_SIZES), (2, kinds & 7, SEND_SIZES)):
        if offs[slot]:
            size = table[kind]
            at = offs[slot]
            if kind == 2 and slot == 1:
                size += 51 * nodes[at]
            if kind == 3 and nodes[at + 142] & 0x08:
                size += 160 * nodes[at + 143]
            sizes[slot] = size
    if offs[3]:
        sizes[3] = 2 + nodes[offs[3] + 1]
    for s in (0, 1, 2, 3, 5):
        if offs[s]:
            subs[s] = bytes(nodes[offs[s]:offs[s] + sizes[s]])
    grew = True
    left = dict(sizes)
    while grew:
        grew = False
        for s in (0, 1, 2, 3, 5):
            if offs[s] and offs[s] == end and left.get(s):
                end += left.pop(s)
                grew = True
    masks = routes.get(name, [])
    rec[31] = len(masks)
    return rec, inline, box, subs, masks, end


def nodes_v119(nodes, routes, base_out):
    count = struct.unpack_from("<H", nodes, 3)[0]
    out = bytearray(nodes[0:9])
    pos = 9
    for _ in range(count):
        rec, inline, box_at, subs, masks, pos = node_v119(nodes, pos, routes)
        at = len(out)
        struct.pack_into("<I", rec, 0, at)
        body = bytearray(inline)
        new = {}
        where = at + 56 + 28
        if 3 in subs:
            new["secrets"] = where + len(body)
            body += subs[3]
        if masks:
            new["route"] = where + len(body)
            for m in masks:
                body += m.encode().ljust(25, b"\0")
        for key, s in (("stats", 0), ("fetch", 1), ("send", 2), ("pack", 5)):
            if s in subs:
                new[key] = where + len(body)
                body += subs[s]
        box = 0 if box_at is None else where + box_at
        table = struct.pack("<7I", new.get("stats", 0), new.get("route", 0), new.get("fetch", 0),
                            new.get("send", 0), new.get("secrets", 0), box, new.get("pack", 0))
        out += rec + table + body
    return out


def main():
    d, major, minor = sys.argv[1], *map(int, sys.argv[2].split("."))
    beta = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    routes = {}
    if len(sys.argv) > 4 and sys.argv[4]:
        for part in sys.argv[4].split(";"):
            name, _, masks = part.partition("=")
            routes[name] = masks.split(",")
    version = major << 8 | minor
    old_size = {0x0112: 2215, 0x0113: 2295}.get(version, GENERAL_SIZE)
    old_rules = version < 0x0213 or (version == 0x0213 and beta < 2)
    with open(d + "/general.kov", "rb") as f:
        data = bytearray(f.read())
    rd, wr = Scrambler(), Scrambler()
    rec = bytearray(rd.run(data[0:GENERAL_SIZE]))
    assert struct.unpack_from("<HB", rec, 0) == (0x0218, 0), "not a current general.kov"
    struct.pack_into("<HB", rec, 0, version, beta)
    one_x = version < 0x0200
    pos = GENERAL_SIZE
    if one_x:
        nib = (rec[1532] >> 1) & 0x0F
        rec[1532] &= 0xE1
        rec[852] = (rec[852] & 0xF0) | nib
        rec[848] -= 1  # the main address moves into the record (below)
        rec = rec[:old_size]
    out = bytearray(wr.run(rec))
    for _ in range(rec[ACCOUNT_COUNT_AT]):
        acc = data[pos:pos + ACCOUNT_SIZE]
        acc = acc[:PLAIN] + rd.run(acc[PLAIN:])
        pos += ACCOUNT_SIZE
        end = items_end(data, pos, acc[402:406], old_rules)
        old = old_account(acc)
        if one_x:
            assert end == pos, "no items before 2.00"
        out += old[:PLAIN] + wr.run(old[PLAIN:]) + data[pos:end]
        pos = end
    if one_x:
        # The main address is the first of the own addresses: into the record.
        main = bytes(data[pos:pos + 10])
        pos += 10
        rec[838:848] = main
        # A scrambled byte depends only on its position and the key, so the
        # record is scrambled again alone; the accounts behind it keep theirs.
        out = bytearray(Scrambler().run(rec)) + out[old_size:]
    out += data[pos:]
    with open(d + "/general.kov", "wb") as f:
        f.write(out)
    with open(d + "/nodes.kov", "rb") as f:
        nodes = bytearray(f.read())
    struct.pack_into("<HB", nodes, 0, version, beta)
    if old_rules:
        old_node_rules(nodes)
    if one_x:
        nodes = nodes_v119(nodes, routes, 0)
    with open(d + "/nodes.kov", "wb") as f:
        f.write(nodes)
    try:
        with open(d + "/ftpserv.kov", "rb") as f:
            ftp = f.read()
    except FileNotFoundError:
        ftp = None
    if ftp is not None:
        size = 1027 if version < 0x0214 or (version == 0x0214 and beta < 2) else 1031
        assert ftp[size:1034] == bytes(1034 - size), "fields the old header has no room for"
        with open(d + "/ftpserv.kov", "wb") as f:
            f.write(ftp[:size] + ftp[1034:])
    # Before 2.02 the masks of an EXCEPT line carried an 'x'.
    if version < 0x0202 and beta == 0:
        try:
            with open(d + "/route.kov", "rb") as f:
                lines = f.read().split(b"\n")
        except FileNotFoundError:
            lines = None
        if lines is not None:
            for i, line in enumerate(lines):
                words = line.split(b" ")
                lead = next((j for j, w in enumerate(words) if w), None)
                if lead is not None and words[lead].lower() == b"except":
                    words[lead + 1:] = [b"x" + w if w else w for w in words[lead + 1:]]
                lines[i] = b" ".join(words)
            with open(d + "/route.kov", "wb") as f:
                f.write(b"\n".join(lines))


if __name__ == "__main__":
    main()
