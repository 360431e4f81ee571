#!/usr/bin/python3
"""TLS server for the MJPEG client tests: for every connection it completes
the handshake, reads the request and sends the payload file, then waits for
the client to close. Usage: mjpeg_tls_server.py PORT_FILE CERT KEY PAYLOAD"""
import os
import socket
import ssl
import sys

port_file, cert, key, payload = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
data = open(payload, "rb").read()
srv.settimeout(30)
while True:
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        break
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        continue
    try:
        req = b""
        while b"\r\n\r\n" not in req:
            chunk = tls.recv(4096)
            if not chunk:
                break
            req += chunk
        tls.sendall(data)
        while tls.recv(4096):
            pass
    except (ssl.SSLError, OSError):
        pass
    tls.close()
