#!/usr/bin/env python3
"""Writes the seed inputs of FuzzIOReadEx (readex/: type list and IOReadExACK) and of
FuzzSerialFrames (serial/: records {u8 pause, u16 length, bytes} of serial line traffic)."""
import os
import struct

WIDTH = {0: 32, 1: 1, 2: 8, 3: 16, 4: 32, 5: 8, 6: 16, 7: 32, 8: 32, 9: 32}


def packet(ptype, data, session=0x55AA, remote=0, seq=0x1001):
    return struct.pack("<IIIHH", session, remote, seq, ptype, len(data)) + data


def field(ntype, value):
    if ntype == 8:
        return struct.unpack("<I", struct.pack("<f", value))[0]
    return int(value) & ((1 << WIDTH[ntype]) - 1)


def readex_ack(types, values, invalid=(), errors=None):
    """IOReadExACK data: error count, bitmap when the count is not 0, bit-packed values."""
    n = len(types)
    count = len(invalid) if errors is None else errors
    bitmap = bytearray(2 * ((n + 15) // 16) if count else 0)
    if count:
        for i in invalid:
            bitmap[i // 8] |= 1 << (i % 8)
    stream, position = 0, 0
    for i, (t, v) in enumerate(zip(types, values)):
        if i not in invalid:
            stream |= field(t, v) << position
        position += WIDTH[t]
    body = stream.to_bytes((position + 7) // 8, "little")
    return struct.pack("<H", count) + bytes(bitmap) + body


def readex_seed(runs, values, invalid=(), errors=None, truncate=0):
    """Type descriptors for runs [(type, count <= 16)], then the reply."""
    types = [t for t, c in runs for _ in range(c)]
    reply = packet(0x400C, readex_ack(types, values, invalid, errors))
    if truncate:
        reply = reply[:-truncate]
    return bytes([len(runs)]) + bytes(((c - 1) << 4) | t for t, c in runs) + reply


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(ptype, data, seq=0x21):
    """A serial frame: the CRC-16/MODBUS of bytes 8 to the end in the RemoteID field."""
    raw = packet(ptype, data, session=1, seq=seq)
    return raw[:4] + struct.pack("<I", crc16_modbus(raw[8:])) + raw[8:]


def records(*parts):
    return b"".join(struct.pack("<BH", pause, len(b)) + b for pause, b in parts)


mixed = [(t, 1) for t in range(1, 9)]
mixed_values = [1, -5, -300, -70000, 200, 60000, 123456, 1.5]
readex = {
    "bits-then-float": readex_seed([(1, 2), (8, 1)], [1, 0, 2.25]),
    "all-types": readex_seed(mixed, mixed_values),
    "three-invalid": readex_seed(mixed, mixed_values, invalid=(0, 3, 7)),
    "many-words": readex_seed([(3, 16), (1, 16), (6, 16)], list(range(-8, 8)) + [1, 0] * 8 + list(range(16)),
                              invalid=(17, 40)),
    "no-decoding": readex_seed([(0, 2), (9, 1), (2, 1)], [7, 8, 9, -1]),
    "count-mismatch": readex_seed(mixed, mixed_values, invalid=(2,), errors=2),
    "short": readex_seed(mixed, mixed_values, truncate=3),
}

ids = struct.pack("<HHHH", 0, 3, 7, 2)
read_req = frame(0x000C, ids)
connect = frame(0x0001, bytes(48), seq=0x20)
write = frame(0x0008, struct.pack("<HHi", 1, 4, -9), seq=0x22)
serial = {
    "one-frame": records((0, read_req)),
    "split": records((0, connect[:10]), (2, connect[10:30]), (2, connect[30:])),
    "back-to-back": records((0, connect + read_req + write)),
    "garbage-first": records((0, b"\x00\xff\x13" + read_req[:5]), (1, read_req[5:])),
    "bad-check": records((0, write[:4] + b"\x00\x00\x00\x00" + write[8:] + read_req)),
    "stale-rest": records((0, read_req[:20]), (100, write)),
}

base = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
for folder, seeds in (("readex", readex), ("serial", serial)):
    os.makedirs(os.path.join(base, folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(base, folder, name), "wb") as f:
            f.write(data)
