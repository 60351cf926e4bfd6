#!/usr/bin/env python3
"""Writes the seed inputs of FuzzNetClient: records {u16 length, datagram} of typical replies."""
import os
import struct


def packet(ptype, data, remote=0, seq=0x10001001, session=0x55AA):
    return struct.pack("<IIIHH", session, remote, seq, ptype, len(data)) + data


def record(*packets):
    return b"".join(struct.pack("<H", len(p)) + p for p in packets)


def utf16(text, units):
    return text.encode("utf-16-le").ljust(2 * units, b"\0")


login_ok = struct.pack("<6H", 2, 500, 0, 10, 0, 0) + bytes(4)
seeds = {
    "login": record(packet(0x8003, bytes(96) + bytes(range(32))), packet(0x8005, login_ok)),
    "redirect": record(packet(0x800A, login_ok + b"\0" + b"127.0.0.1:7300\0")),
    "ioclients": record(packet(0xC008, struct.pack("<4H", 0, 1, 1, 0) + struct.pack("<I", 77) + utf16("dev", 16))),
    "connect": record(packet(0x4001, struct.pack("<HBBHHHHHH", 3, 0, 0, 512, 50, 40, 30, 1, 30) + bytes(16), remote=77)),
    "enum": record(packet(0x4003, struct.pack("<HH", 0, 1) + struct.pack("<HBBBBH", 1, 3, 1, 8, 0, 2) + utf16("v", 2), remote=77)),
    "read": record(packet(0x4006, struct.pack("<HHHHHII", 2, 1, 9, 1, 2, 7, 0x3FC00000), remote=77)),
    "refusal": record(packet(0xFF03, struct.pack("<H", 3)), packet(0x7F01, b"", remote=77)),
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "link")
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
