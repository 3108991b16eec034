#!/usr/bin/env python3
"""A pointer for a headless wlroots compositor (sway): a Wayland client that makes a virtual
pointer device (zwlr_virtual_pointer_v1) and moves and clicks it on command.

usage: virtual-pointer.py WIDTH HEIGHT
  WIDTH HEIGHT  the size of the output layout the absolute positions are given in
Reads commands from stdin, one a line, and answers each with "ok" (or "error: ...") once the
compositor has handled it (a wl_display.sync round trip):
  move X Y      put the pointer at X,Y (layout coordinates)
  click [right] press and release the left (or the right) button
  press [right] / release [right]   one half of a click
  quit          end (so does the end of stdin)
The device lives as long as the program: its coming gives the seat a pointer.
"""
import os
import socket
import struct
import sys
from time import monotonic

BTN_LEFT = 0x110
BTN_RIGHT = 0x111


class Connection:
    def __init__(self):
        runtime = os.environ["XDG_RUNTIME_DIR"]
        name = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(name if name.startswith("/") else os.path.join(runtime, name))
        self.next_id = 2  # 1 is wl_display
        self.buffer = b""
        self.globals = {}  # interface -> (name, version)
        self.handlers = {}  # object id -> function(opcode, payload)

    def new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def read_message(self):
        while len(self.buffer) < 8 or len(self.buffer) < (struct.unpack_from("<I", self.buffer, 4)[0] >> 16):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the compositor closed the connection")
            self.buffer += chunk
        obj, word = struct.unpack_from("<II", self.buffer)
        size, opcode = word >> 16, word & 0xFFFF
        payload = self.buffer[8:size]
        self.buffer = self.buffer[size:]
        return obj, opcode, payload

    def roundtrip(self):
        callback = self.new_id()
        self.send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        while True:
            obj, opcode, payload = self.read_message()
            if obj == callback and opcode == 0:
                return
            if obj == 1 and opcode == 0:  # wl_display.error
                _, code = struct.unpack_from("<II", payload)
                raise RuntimeError("protocol error %d: %s" % (code, string_at(payload, 8)[0]))
            handler = self.handlers.get(obj)
            if handler:
                handler(opcode, payload)


def string_at(payload, offset):
    (length,) = struct.unpack_from("<I", payload, offset)
    text = payload[offset + 4:offset + 4 + length - 1].decode()
    return text, offset + 4 + (length + 3) // 4 * 4


def wire_string(text):
    raw = text.encode() + b"\0"
    return struct.pack("<I", len(raw)) + raw + b"\0" * (-len(raw) % 4)


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    width, height = int(sys.argv[1]), int(sys.argv[2])
    c = Connection()
    registry = c.new_id()
    c.send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry

    def on_global(opcode, payload):
        if opcode == 0:
            (name,) = struct.unpack_from("<I", payload)
            interface, offset = string_at(payload, 4)
            (version,) = struct.unpack_from("<I", payload, offset)
            c.globals[interface] = (name, version)

    c.handlers[registry] = on_global
    c.roundtrip()
    if "zwlr_virtual_pointer_manager_v1" not in c.globals or "wl_seat" not in c.globals:
        print("error: the compositor offers no virtual pointers", flush=True)
        return 1

    def bind(interface, version):
        name, offered = c.globals[interface]
        i = c.new_id()
        c.send(registry, 0, struct.pack("<I", name) + wire_string(interface) +
               struct.pack("<II", min(version, offered), i))
        return i

    seat = bind("wl_seat", 1)
    manager = bind("zwlr_virtual_pointer_manager_v1", 1)
    pointer = c.new_id()
    c.send(manager, 0, struct.pack("<II", seat, pointer))  # create_virtual_pointer
    c.roundtrip()
    print("ok", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        # Event times in milliseconds of a real clock: toolkits compare them (GTK takes a button
        # release within half a second of the menu's opening for the end of that opening click).
        time = int(monotonic() * 1000) & 0xFFFFFFFF
        try:
            if words[0] == "move" and len(words) == 3:
                x, y = int(words[1]), int(words[2])
                c.send(pointer, 1, struct.pack("<IIIII", time, x, y, width, height))  # motion_absolute
                c.send(pointer, 4)  # frame
            elif words[0] in ("click", "press", "release") and words[1:] in ([], ["left"], ["right"]):
                button = BTN_RIGHT if words[1:] == ["right"] else BTN_LEFT
                states = {"click": (1, 0), "press": (1,), "release": (0,)}[words[0]]
                for state in states:
                    c.send(pointer, 2, struct.pack("<III", time, button, state))  # button
                    c.send(pointer, 4)
            elif words[0] == "quit":
                break
            else:
                print("error: unknown command %r" % line.strip(), flush=True)
                continue
            c.roundtrip()
            print("ok", flush=True)
        except (OSError, RuntimeError, ConnectionError) as e:
            print("error: %s" % e, flush=True)
            return 1
    c.send(pointer, 8)  # destroy
    c.roundtrip()
    return 0


if __name__ == "__main__":
    sys.exit(main())
