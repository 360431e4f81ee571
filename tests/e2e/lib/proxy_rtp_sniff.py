#!/usr/bin/python3
"""Latency that velocast adds to an RTP video stream it passes through.

Captures on the loopback interface (AF_PACKET, kernel time stamps) the UDP
datagrams that are RTP packets of payload type 96 (video). Those sent to
the RTSP client's ports (30000-30999) are the source's, and the one with
the marker bit ends an access unit; the others are velocast's SRTP packets
to the browsers (their RTP header is not encrypted). For each access unit a
browser gets, the latency is measured from the source's marker packet that
completed it to velocast's first packet of the unit ("first") and to its
marker packet ("last"; this includes sending every packet of the unit).

  proxy_rtp_sniff.py [--skip SECONDS]

Prints "ready" once capturing; on SIGTERM or SIGINT prints one JSON line:
{"flows": n, "units": n, "first": {"median_ms", "p99_ms", "max_ms"},
"last": {...}}.
"""
import argparse
import bisect
import json
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_HOST = 0
SO_TIMESTAMPNS = 35


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--skip', type=float, default=3.0, help='seconds of each browser flow left out (catch-up)')
    a = ap.parse_args()
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind(('lo', 0))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    source = []   # marker times of the source
    flows = {}    # (sport, dport) -> marker times to a browser
    stop = [False]

    def on_signal(*_):
        stop[0] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    s.settimeout(0.2)
    print('ready', flush=True)
    while not stop[0]:
        try:
            data, anc, _flags, addr = s.recvmsg(2048, 64)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        if addr[2] != PACKET_HOST or len(data) < 14 + 20 + 8 + 12:
            continue
        if struct.unpack('!H', data[12:14])[0] != 0x0800:
            continue
        ip = data[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        udp = ip[ihl:]
        sport, dport = struct.unpack('!HH', udp[0:4])
        rtp = udp[8:]
        if len(rtp) < 12 or (rtp[0] & 0xC0) != 0x80 or (rtp[1] & 0x7F) != 96:
            continue
        marker = (rtp[1] & 0x80) != 0
        t = None
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack('qq', value[:16])
                t = sec + nsec / 1e9
        if t is None:
            continue
        if 30000 <= dport <= 30999:
            if marker:
                source.append(t)
            continue
        f = flows.setdefault((sport, dport), {'first': [], 'last': [], 'open': False})
        if not f['open']:
            f['first'].append(t)
            f['open'] = True
        if marker:
            f['last'].append(t)
            f['open'] = False

    def stats(kind):
        lat = []
        for f in flows.values():
            times = f[kind]
            if not times:
                continue
            start = times[0] + a.skip
            for u in times:
                i = bisect.bisect_right(source, u) - 1
                if u >= start and i >= 0:
                    lat.append((u - source[i]) * 1000.0)
        lat.sort()
        if not lat:
            return {}
        return {'median_ms': round(lat[len(lat) // 2], 3), 'p99_ms': round(lat[min(len(lat) - 1, int(len(lat) * 0.99))], 3),
                'max_ms': round(lat[-1], 3), 'units': len(lat)}

    out = {'flows': len(flows), 'source_units': len(source), 'first': stats('first'), 'last': stats('last')}
    print(json.dumps(out), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
