#!/usr/bin/env python3
"""Writes the seed inputs of FuzzComSerialReceive (comserial/): records {u8 flags, u16 length, bytes}
of line traffic as it reaches the serial link of a serial project; flag bit 0: the port fails."""
import os
import struct


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(ptype, data, seq=0x1001, good=True, data_len=None):
    """A reply as the device sends it: the frame check over bytes 8.. in the RemoteID field."""
    length = len(data) if data_len is None else data_len
    body = struct.pack("<IHH", seq, ptype, length) + data
    check = crc16_modbus(body) ^ (0 if good else 0x5A5A)
    return struct.pack("<II", 7, check) + body


def burst(data, fails=False):
    return struct.pack("<BH", 1 if fails else 0, len(data)) + data


SEEDS = {
    "one-frame": burst(frame(0x4008, b"")),
    "with-data": burst(frame(0x400C, bytes([0, 0, 0x78, 0x56, 0x34, 0x12]))),
    "split": (lambda f: burst(f[:5]) + burst(f[5:20]) + burst(f[20:]))(frame(0x4001, bytes(range(32)))),
    "bad-check": burst(frame(0x4008, b"\x01\x02", good=False) + frame(0x4008, b"")),
    "too-long": burst(frame(0x4008, b"", data_len=1521) + bytes(64)),
    "full-packet": burst(frame(0x400C, bytes(1520))),
    "short-data": burst(frame(0x400C, bytes(4), data_len=10)) + burst(b"") + burst(frame(0x4008, b"")),
    "short-header": burst(frame(0x4008, b"")[:9]) + burst(b""),
    "port-fails": burst(frame(0x4008, b"")[:16]) + burst(b"", fails=True) + burst(frame(0x4008, b"")),
    "back-to-back": burst(frame(0x4008, b"", seq=1) + frame(0x4008, b"", seq=2) + frame(0x7F01, b"", seq=3)),
}

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "comserial")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
