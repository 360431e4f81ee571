#!/usr/bin/python3
"""Test RTSP server on GStreamer's RTSP server library: live test patterns
encoded at run time, one mount path per codec pair.

Mount paths:
  /h264-pcma   H.264 (x264enc) + G.711 A-law
  /h264-aac    H.264 + AAC (voaacenc, RFC 3640 AAC-hbr)
  /h265-aac    H.265 (x265enc) + AAC
  /jpeg        JPEG (RFC 2435)
  /h264        H.264 alone
  /h264-l16    H.264 + L16 (linear 16-bit audio, which velocast does not play)

Usage:
  /usr/bin/python3 tests/rtsp_server.py --port 8554 [--address 127.0.0.1]
      [--auth basic|digest --user U --password P]
      [--multicast [--broadcast-sdp]]
      [--tls-cert cert.pem --tls-key key.pem]
      [--size 320x240] [--fps 15]

RTP goes over TCP (interleaved), UDP or multicast, as the client asks;
--multicast adds a 224.3.0.0/28 address pool (multicast needs
"ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo" in the
namespace) and makes the server's multicast sockets shareable so a receiver
on the same host can bind the same ports; --broadcast-sdp adds
"a=type:broadcast" to the session part of the SDP. RTSP over an HTTP tunnel
(GET/POST with x-sessioncookie) is always answered. GStreamer 1.22 offers
Digest with MD5 only. "ready <port>" is printed once the server listens.

No MPEG-4 Part 2 mount: avenc_mpeg4 of gst-libav 1.22 with FFmpeg 5.1 puts
out buffers without usable timestamps, which a live RTSP media cannot
stream; the client's MPEG-4 path is tested with rtpmp4vpay packets instead.
"""
import argparse
import socket
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

AUDIO_SRC = "audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate={rate},channels={ch}"
PCMA = AUDIO_SRC.format(rate=8000, ch=1) + " ! alawenc ! rtppcmapay name=pay1 pt=8"
AAC = (AUDIO_SRC.format(rate=44100, ch=2) + " ! audioconvert ! voaacenc bitrate=64000 ! "
       "rtpmp4gpay name=pay1 pt=97")
L16 = AUDIO_SRC.format(rate=16000, ch=1) + " ! audioconvert ! rtpL16pay name=pay1 pt=98"


def video(size, fps, enc_pay):
    w, h = size.split("x")
    return ("videotestsrc is-live=true pattern=ball ! "
            "video/x-raw,format=I420,width={w},height={h},framerate={fps}/1 ! {enc_pay}").format(
                w=w, h=h, fps=fps, enc_pay=enc_pay)


def mounts(size, fps):
    h264 = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={} ! rtph264pay name=pay0 pt=96".format(fps)
    h265 = "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={} ! rtph265pay name=pay0 pt=96".format(fps)
    jpeg = "jpegenc quality=80 ! rtpjpegpay name=pay0 pt=26"
    return {
        "/h264-pcma": video(size, fps, h264) + " " + PCMA,
        "/h264-aac": video(size, fps, h264) + " " + AAC,
        "/h265-aac": video(size, fps, h265) + " " + AAC,
        "/jpeg": video(size, fps, jpeg),
        "/h264": video(size, fps, h264),
        "/h264-l16": video(size, fps, h264) + " " + L16,
    }


def share_multicast_sockets(media):
    """Sets SO_REUSEADDR on the multicast sockets the server bound, so that a
    receiver on this host can bind the same ports."""
    for i in range(media.n_streams()):
        stream = media.get_stream(i)
        for family in (Gio.SocketFamily.IPV4, Gio.SocketFamily.IPV6):
            for sock in (stream.get_rtp_multicast_socket(family), stream.get_rtcp_multicast_socket(family)):
                if sock is None:
                    continue
                s = socket.socket(fileno=sock.get_fd())
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.detach()


def add_broadcast_attribute(message):
    ok, body = message.get_body()
    if not ok or not body:
        return
    text = bytes(body).decode("utf-8", "replace")
    first_m = text.find("\nm=")
    if first_m < 0 or "a=type:broadcast" in text[:first_m]:
        return
    text = text[:first_m + 1] + "a=type:broadcast\r\n" + text[first_m + 1:]
    message.set_body(text.encode())


# Media made by the factories (shared media: one per mount while in use).
# The server's client threads add, drop and walk it at the same time.
MEDIA = []
MEDIA_LOCK = threading.Lock()


def forget_media(media):
    with MEDIA_LOCK:
        if media in MEDIA:
            MEDIA.remove(media)


def on_media_configure(factory, media):
    with MEDIA_LOCK:
        MEDIA.append(media)
    media.connect("unprepared", forget_media)


def header(message, field):
    res, value = message.get_header(field, 0)
    return value if res == GstRtsp.RTSPResult.OK else ""


def on_client(server, client, args):
    # The context argument of "send-message" does not reach Python; the
    # response's own headers tell what it answers.
    def on_send(client, _ctx, message):
        if message is None or message.get_type() != GstRtsp.RTSPMsgType.RESPONSE:
            return
        if args.broadcast_sdp and header(message, GstRtsp.RTSPHeaderField.CONTENT_TYPE) == "application/sdp":
            add_broadcast_attribute(message)
        if args.multicast and "multicast" in header(message, GstRtsp.RTSPHeaderField.TRANSPORT):
            with MEDIA_LOCK:
                for media in MEDIA:
                    share_multicast_sockets(media)

    client.connect("send-message", on_send)


def main():
    ap = argparse.ArgumentParser(description="GStreamer RTSP test server")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="user")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--multicast", action="store_true")
    ap.add_argument("--broadcast-sdp", action="store_true")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--size", default="320x240")
    ap.add_argument("--fps", type=int, default=15)
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))

    auth = None
    if args.auth != "none" or args.tls_cert:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        elif args.auth == "digest":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        else:
            auth.set_default_token(token)
        if args.tls_cert:
            with open(args.tls_cert) as f:
                pem = f.read()
            with open(args.tls_key) as f:
                pem += f.read()
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_pem(pem, -1))
        server.set_auth(auth)

    pool = None
    if args.multicast:
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range("224.3.0.0", "224.3.0.15", 5000, 5100, 16)

    for path, launch in mounts(args.size, args.fps).items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch("( " + launch + " )")
        factory.set_shared(True)
        if pool is not None:
            factory.set_address_pool(pool)
            factory.connect("media-configure", on_media_configure)
        if auth is not None:
            role = Gst.Structure.new_from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")
            factory.add_role_from_structure(role)
        server.get_mount_points().add_factory(path, factory)

    server.connect("client-connected", on_client, args)
    if server.attach(None) == 0:
        print("cannot listen on port {}".format(args.port), file=sys.stderr)
        return 1
    print("ready {}".format(server.get_bound_port()), flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
