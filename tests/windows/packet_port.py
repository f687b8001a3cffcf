#!/usr/bin/env python3
"""The test's side of the stand-in Wintun adapter's packet port.

usage: packet_port.py <port file> <windows address> <peer address> <count> <result file>
                      <go file>

Binds a UDP socket on 127.0.0.1, writes its port number to <port file> and waits for the
stand-in's announcement (an empty datagram at each session start). Then:

1. Once <go file> exists, plays the Windows system sending pings: <count> ICMP echo requests from <windows
   address> to <peer address> go into the adapter, one at a time; the echo reply that comes
   back out of the adapter must be exactly the reply the request asks for (addresses
   swapped, same identifier, sequence and data, valid checksums). Writes
   "sent=N received=M" to <result file> when done.
2. Answers, from the start until SIGTERM, every echo request to <windows address> that comes
   out of the adapter with its exact reply, as the Windows system would; writes
   "answered=K malformed=B" to <result file> at the end.

Everything else that comes out of the adapter is counted as malformed when it is not a whole
IPv4 packet with a valid header checksum.
"""
import os
import signal
import socket
import struct
import sys
import time

IDENT = 0x5659
WAIT_REPLY = 10.0  # seconds for one reply on a loaded machine


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(src: bytes, dst: bytes, payload: bytes, ident: int, ttl: int = 64) -> bytes:
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, ttl, 1, 0, src, dst)
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def icmp(kind: int, ident: int, seq: int, data: bytes) -> bytes:
    body = struct.pack("!BBHHH", kind, 0, 0, ident, seq) + data
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def parse(packet: bytes):
    """(src, dst, icmp bytes) of a whole IPv4 ICMP packet with valid checksums, else None;
    the string "ip" for an IPv4 packet of another protocol."""
    if len(packet) < 20 or packet[0] >> 4 != 4:
        return None
    ihl = (packet[0] & 0x0F) * 4
    total = struct.unpack("!H", packet[2:4])[0]
    if ihl < 20 or total != len(packet) or checksum(packet[:ihl]) != 0:
        return None
    if packet[9] != 1:
        return "ip"
    body = packet[ihl:]
    if len(body) < 8 or checksum(body) != 0:
        return None
    return packet[12:16], packet[16:20], body


def main() -> int:
    port_file, win_text, peer_text, count_text, result_file, go_file = sys.argv[1:7]
    win = socket.inet_aton(win_text)
    peer = socket.inet_aton(peer_text)
    count = int(count_text)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)

    stats = {"answered": 0, "malformed": 0}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))

    # The announcement names the adapter's end.
    sock.settimeout(180)
    try:
        data, adapter = sock.recvfrom(70000)
    except (socket.timeout, InterruptedError):
        with open(result_file, "a") as f:
            f.write("error=no-announcement\n")
        return 1

    def handle(packet: bytes):
        """Answers an echo request to the Windows address; returns the ICMP body of
        anything else that is ICMP, None otherwise."""
        if not packet:
            return None  # another session's announcement
        p = parse(packet)
        if p is None:
            stats["malformed"] += 1
            return None
        if p == "ip":
            return None
        src, dst, body = p
        if dst == win and body[0] == 8 and body[1] == 0:
            ident, seq = struct.unpack("!HH", body[4:8])
            reply = ipv4(win, src, icmp(0, ident, seq, body[8:]), 0x4000 + stats["answered"] % 0x1000)
            sock.sendto(reply, adapter)
            stats["answered"] += 1
            return None
        return (src, dst, body)

    # Until the peer is there, only answer.
    sock.settimeout(0.1)
    while not os.path.exists(go_file) and not stop:
        try:
            packet, _ = sock.recvfrom(70000)
        except (socket.timeout, InterruptedError):
            continue
        handle(packet)

    sent = received = 0
    for seq in range(1, count + 1):
        data = bytes((seq + i) & 0xFF for i in range(56))
        request = ipv4(win, peer, icmp(8, IDENT, seq, data), 0x1000 + seq)
        sock.sendto(request, adapter)
        sent += 1
        want = icmp(0, IDENT, seq, data)
        deadline = time.monotonic() + WAIT_REPLY
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                packet, _ = sock.recvfrom(70000)
            except (socket.timeout, InterruptedError):
                continue
            got = handle(packet)
            if got is None:
                continue
            src, dst, body = got
            if src == peer and dst == win and body == want:
                received += 1
                break
    with open(result_file, "a") as f:
        f.write(f"sent={sent} received={received}\n")

    sock.settimeout(0.2)
    while not stop:
        try:
            packet, _ = sock.recvfrom(70000)
        except (socket.timeout, InterruptedError):
            continue
        handle(packet)
    with open(result_file, "a") as f:
        f.write(f"answered={stats['answered']} malformed={stats['malformed']}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
