#!/usr/bin/python3
"""SRT listener for the proxy tests, on libsrt through ctypes.

It reads an MPEG transport stream from a UDP port (fed by ffmpeg) and sends
it to every SRT caller whose stream id it accepts; callers may come and go
and come back (ffmpeg's own listener serves one caller and ends). With
--garbage it sends random bytes instead of the transport stream.

  proxy_srt_server.py --port P --udp U --streamid live/cam [--garbage]

Prints "ready <port>" once it listens.
"""
import argparse
import ctypes
import os
import socket
import struct
import sys
import threading

lib = ctypes.CDLL('libsrt-gnutls.so.1.5')
SRTSOCKET = ctypes.c_int
LISTEN_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, SRTSOCKET, ctypes.c_int, ctypes.c_void_p,
                             ctypes.c_char_p)
lib.srt_startup.restype = ctypes.c_int
lib.srt_create_socket.restype = SRTSOCKET
lib.srt_bind.argtypes = [SRTSOCKET, ctypes.c_void_p, ctypes.c_int]
lib.srt_listen.argtypes = [SRTSOCKET, ctypes.c_int]
lib.srt_listen_callback.argtypes = [SRTSOCKET, LISTEN_CB, ctypes.c_void_p]
lib.srt_accept.argtypes = [SRTSOCKET, ctypes.c_void_p, ctypes.c_void_p]
lib.srt_accept.restype = SRTSOCKET
lib.srt_sendmsg2.argtypes = [SRTSOCKET, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
lib.srt_close.argtypes = [SRTSOCKET]
lib.srt_getsockname.argtypes = [SRTSOCKET, ctypes.c_void_p, ctypes.c_void_p]
lib.srt_getlasterror_str.restype = ctypes.c_char_p

clients = []
lock = threading.Lock()


def sockaddr_in(port):
    # struct sockaddr_in: family (host order, 2 bytes), port (network), address, zero
    return struct.pack('=H', socket.AF_INET) + struct.pack('!H', port) + socket.inet_aton('127.0.0.1') + b'\0' * 8


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--port', type=int, default=0)
    ap.add_argument('--udp', type=int, required=True)
    ap.add_argument('--streamid', default='')
    ap.add_argument('--garbage', action='store_true')
    a = ap.parse_args()

    lib.srt_startup()
    lsn = lib.srt_create_socket()
    addr = ctypes.create_string_buffer(sockaddr_in(a.port), 16)
    if lib.srt_bind(lsn, addr, 16) < 0:
        print('bind failed: ' + lib.srt_getlasterror_str(None).decode(), flush=True)
        return 1

    def on_listen(opaque, ns, hsversion, peer, streamid):
        sid = streamid.decode('utf-8', 'replace') if streamid else ''
        ok = not a.streamid or sid == a.streamid
        print('caller streamid=%s %s' % (sid, 'accepted' if ok else 'refused'), flush=True)
        return 0 if ok else -1

    cb = LISTEN_CB(on_listen)
    lib.srt_listen_callback(lsn, cb, None)
    lib.srt_listen(lsn, 4)
    name = ctypes.create_string_buffer(16)
    nlen = ctypes.c_int(16)
    lib.srt_getsockname(lsn, name, ctypes.byref(nlen))
    port = struct.unpack('!H', name.raw[2:4])[0]

    def accept_loop():
        while True:
            s = lib.srt_accept(lsn, None, None)
            if s < 0:
                return
            with lock:
                clients.append(s)

    threading.Thread(target=accept_loop, daemon=True).start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(('127.0.0.1', a.udp))
    print('ready %d' % port, flush=True)
    while True:
        data = udp.recv(65536)
        for off in range(0, len(data), 1316):
            chunk = data[off:off + 1316]
            if a.garbage:
                chunk = os.urandom(len(chunk))
            with lock:
                for s in list(clients):
                    if lib.srt_sendmsg2(s, chunk, len(chunk), None) < 0:
                        lib.srt_close(s)
                        clients.remove(s)


if __name__ == '__main__':
    sys.exit(main())
