#!/usr/bin/env python3
"""Small mDNS responder for the resolver tests.

usage: ice_test_mdns_responder.py <interface address> <name.local> <mode> <ready file>
modes: a (A record), aaaa (only an AAAA record), chatter (answers for other
names every 1.5 s, then the A record), silent (never answers).
"""
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def answer(name, rtype, rdata):
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0)
    record = encode_name(name) + struct.pack("!HHIH", rtype, 0x8001, 120, len(rdata)) + rdata
    return header + record


def asks_for(packet, name):
    if len(packet) < 12 or packet[2] & 0x80:
        return False  # answers, including our own looped back
    return encode_name(name).lower() in packet.lower()


def main():
    iface, name, mode, ready = sys.argv[1:5]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    mreq = socket.inet_aton(GROUP) + socket.inet_aton(iface)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    open(ready, "w").close()
    a_record = answer(name, 1, socket.inet_aton("10.99.0.7"))
    aaaa_record = answer(name, 28, socket.inet_pton(socket.AF_INET6, "fe80::7"))
    while True:
        packet, _ = sock.recvfrom(2048)
        if not asks_for(packet, name) or mode == "silent":
            continue
        if mode == "aaaa":
            sock.sendto(aaaa_record, (GROUP, PORT))
            continue
        if mode == "chatter":
            for i in range(3):
                other = answer("other-%d.local" % i, 1, socket.inet_aton("10.99.0.9"))
                sock.sendto(other, (GROUP, PORT))
                time.sleep(1.5)
        sock.sendto(a_record, (GROUP, PORT))


if __name__ == "__main__":
    main()
