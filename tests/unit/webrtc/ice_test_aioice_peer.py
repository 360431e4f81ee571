#!/usr/bin/env python3
"""An independent ICE peer (aioice, controlled role) for the agent's tests.

usage: ice_test_aioice_peer.py <our description file> <agent's description file>

Writes its ufrag, pwd and host candidate (127.0.0.1) as SDP lines, waits for
the agent's ICE text, runs the checks, then echoes every datagram back with
the prefix "echo:". Consent requests go out every few seconds meanwhile.
"""
import asyncio
import os
import sys

import aioice
import aioice.ice

# The tests run with loopback only; aioice leaves 127.0.0.1 out by default.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def main(out_path, in_path):
    conn = aioice.Connection(ice_controlling=False, components=1, use_ipv6=False)
    await conn.gather_candidates()
    lines = ["a=ice-ufrag:%s" % conn.local_username, "a=ice-pwd:%s" % conn.local_password]
    lines += ["a=candidate:%s" % c.to_sdp() for c in conn.local_candidates]
    with open(out_path + ".tmp", "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    os.rename(out_path + ".tmp", out_path)

    while not os.path.exists(in_path):
        await asyncio.sleep(0.02)
    with open(in_path) as f:
        text = f.read()
    for line in text.splitlines():
        if line.startswith("a=ice-ufrag:"):
            conn.remote_username = line[len("a=ice-ufrag:"):]
        elif line.startswith("a=ice-pwd:"):
            conn.remote_password = line[len("a=ice-pwd:"):]
        elif line.startswith("a=candidate:"):
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(line[len("a=candidate:"):]))
    await conn.add_remote_candidate(None)

    await conn.connect()
    print("connected", flush=True)
    while True:
        data = await conn.recv()
        await conn.send(b"echo:" + data)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
