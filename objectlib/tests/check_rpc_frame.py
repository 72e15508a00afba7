#!/usr/bin/python3
"""Decodes request frames written by rpc_frame_dump with nothing but the struct module, so the
wire format is checked by a reader that shares no code with the writer."""
import os
import struct
import subprocess
import sys
import tempfile

HEADER = struct.Struct("<IIQQ8QQ")  # magic, command, tag, status, args[8], payloadLength
assert HEADER.size == 96


def decode(path):
    with open(path, "rb") as f:
        frame = f.read()
    fields = HEADER.unpack_from(frame, 0)
    return frame, {"magic": fields[0], "command": fields[1], "tag": fields[2], "status": fields[3],
                   "args": list(fields[4:12]), "payloadLength": fields[12]}


def check(condition, what):
    if not condition:
        print("FAILED:", what)
        sys.exit(1)


def main():
    dump = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([dump, tmp], check=True)

        frame, h = decode(os.path.join(tmp, "set_parameter.bin"))
        check(len(frame) == 96, "set_parameter frame is 96 bytes, got %d" % len(frame))
        check(frame[0:4] == bytes.fromhex("fecaefbe"), "magic 0xBEEFCAFE little-endian at offset 0")
        check(h["magic"] == 0xBEEFCAFE, "magic")
        check(h["command"] == 0x4000, "command 0x4000 at offset 4")
        check(h["tag"] == 0 and h["status"] == 0, "tag and status 0")
        check(h["args"][:3] == [3, 7, 1], "simulation, neuron, parameter in args[0..2]")
        check(struct.unpack_from("<I", frame, 48)[0] == 0x42C80000, "float bits of 100.0 at offset 48")
        check(struct.unpack_from("<I", frame, 52)[0] == 0, "high half of args[3] is 0")
        check(struct.unpack_from("<f", frame, 48)[0] == 100.0, "args[3] reads back as 100.0")
        check(h["args"][4:] == [0, 0, 0, 0], "unused args are 0")
        check(h["payloadLength"] == 0, "no payload")

        frame, h = decode(os.path.join(tmp, "query.bin"))
        check(h["command"] == 0x2001, "QueryNeurons command")
        check(h["args"][:4] == [3, 2, 0, 1], "args [simulation, 2, 0, 1]")
        check(h["payloadLength"] == 20 and len(frame) == 116, "20 payload bytes after the header")
        regions = struct.unpack_from("<HH", frame, 96)
        check(regions == (0x0102, 0x0304), "region codes first")
        check(frame[100:116] == bytes.fromhex("79b63c6c45fc401cae9c28a5c523f23b"), "ID bytes in memory order")
    print("frames decode as expected")


if __name__ == "__main__":
    main()
