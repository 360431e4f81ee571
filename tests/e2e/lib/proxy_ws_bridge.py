#!/usr/bin/python3
"""RTSP over WebSocket for the proxy tests: a bridge of the tests' own, since
no RTSP server here speaks WebSocket. A WebSocket server (python3-websockets,
subprotocol rtsp.onvif.org) whose every connection is relayed to an RTSP
server over TCP: binary messages in are bytes to the RTSP server, bytes from
it go back as binary messages. It pings every second and drops a client
that does not answer within three, so a stream that keeps going proves the
client's pongs. A plain GET (no upgrade) is answered 426 Upgrade Required.

  proxy_ws_bridge.py --port P --rtsp-port R [--bad-accept]

--bad-accept answers the upgrade with a Sec-WebSocket-Accept that does not
belong to the client's key. Prints "ready <port>" once it listens.
"""
import argparse
import asyncio
import base64
import sys

import websockets


async def relay(ws, rtsp_port):
    reader, writer = await asyncio.open_connection('127.0.0.1', rtsp_port)

    async def up():
        async for msg in ws:
            writer.write(msg if isinstance(msg, bytes) else msg.encode())
            await writer.drain()

    async def down():
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await ws.send(data)

    tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for t in tasks:
            t.cancel()
        writer.close()
        await ws.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--port', type=int, default=0)
    ap.add_argument('--rtsp-port', type=int, required=True)
    ap.add_argument('--bad-accept', action='store_true')
    a = ap.parse_args()

    kwargs = {}
    if a.bad_accept:
        class BadAccept(websockets.WebSocketServerProtocol):
            def write_http_response(self, status, headers, body=None):
                if 'Sec-WebSocket-Accept' in headers:
                    del headers['Sec-WebSocket-Accept']
                    headers['Sec-WebSocket-Accept'] = base64.b64encode(b'\0' * 20).decode()
                return super().write_http_response(status, headers, body)
        kwargs['create_protocol'] = BadAccept

    server = await websockets.serve(lambda ws, path: relay(ws, a.rtsp_port), '127.0.0.1', a.port,
                                    subprotocols=['rtsp.onvif.org'], ping_interval=1, ping_timeout=3,
                                    max_size=None, **kwargs)
    port = server.sockets[0].getsockname()[1]
    print('ready %d' % port, flush=True)
    await asyncio.Future()


if __name__ == '__main__':
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
