#!/usr/bin/python3
"""GStreamer's webrtcbin as a WHEP player or a WHIP publisher, the HTTP
exchange done here with plain HTTP (Debian's GStreamer has no whipsink or
whepsrc).

  webrtcbin_client.py whep URL SECONDS   plays; prints {"frames", "width", "height", "audio_buffers", ...}
  webrtcbin_client.py whip URL SECONDS   publishes videotestsrc ! x264enc and Opus
Both print the resource ("location"), its state at the end ("state", GET)
and, after their DELETE, its status ("deleted"; with --no-delete the client
just stops); "error" holds a refused POST's status and text.

libnice gathers no loopback candidate: the test gives its namespace a veth
pair with 10.x addresses, where libnice and velocast both find host
candidates."""
import json
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstWebRTC', '1.0')
gi.require_version('GstSdp', '1.0')
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)

VIDEO_CAPS = ('application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,'
              'packetization-mode=(string)1,profile-level-id=(string)42e01f')
AUDIO_CAPS = 'application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000'
PUBLISH = ('videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! '
           'videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bframes=0 ! '
           'video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 pt=96 ! '
           'application/x-rtp,media=video,encoding-name=H264,payload=96 ! w. '
           'audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=111 ! '
           'application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! w. '
           'webrtcbin name=w bundle-policy=max-bundle')


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Client:
    def __init__(self, mode, url, seconds):
        self.mode = mode
        self.url = url
        self.seconds = seconds
        self.loop = GLib.MainLoop()
        self.candidates = []
        self.result = {'frames': 0, 'width': 0, 'height': 0, 'audio_buffers': 0} if mode == 'whep' else {}
        self.location = None
        if mode == 'whip':
            self.pipe = Gst.parse_launch(PUBLISH)
            self.webrtc = self.pipe.get_by_name('w')
        else:
            self.pipe = Gst.Pipeline.new('player')
            self.webrtc = Gst.ElementFactory.make('webrtcbin', 'w')
            self.webrtc.set_property('bundle-policy', GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
            self.pipe.add(self.webrtc)
            direction = GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY
            for caps in (VIDEO_CAPS, AUDIO_CAPS):
                self.webrtc.emit('add-transceiver', direction, Gst.Caps.from_string(caps))
            self.webrtc.connect('pad-added', self.on_pad)
        self.webrtc.connect('on-negotiation-needed', self.on_negotiation)
        self.webrtc.connect('on-ice-candidate', lambda _w, _m, c: self.candidates.append(c))
        self.webrtc.connect('notify::ice-gathering-state', self.on_gathering)
        self.webrtc.connect('notify::ice-connection-state', self.on_ice_state)
        self.webrtc.connect('notify::connection-state', self.on_connection_state)
        self.posted = None
        self.offer_sent = False

    # The offer goes once every candidate is known (one POST, no trickle).
    def on_negotiation(self, _w):
        promise = Gst.Promise.new_with_change_func(self.on_offer, None)
        self.webrtc.emit('create-offer', None, promise)

    def on_offer(self, promise, _):
        # The reply owns the offer: held while the offer is in use (a
        # temporary reply is freed by PyGObject with the offer in it).
        self.reply = promise.get_reply()
        offer = self.reply.get_value('offer') if self.reply else None
        if not offer:
            self.result['error'] = 'no offer'
            self.loop.quit()
            return
        self.webrtc.emit('set-local-description', offer, None)

    def on_gathering(self, _w, _p):
        state = self.webrtc.get_property('ice-gathering-state')
        if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE and not self.offer_sent:
            self.offer_sent = True
            GLib.idle_add(self.post_offer)

    # Times after the POST, for the benchmark: ICE connected, DTLS done
    # (connection state connected), first received pad, first frame.
    def since_post(self, key):
        if self.posted is not None and key not in self.result:
            self.result[key] = round((time.monotonic() - self.posted) * 1000, 1)

    def on_ice_state(self, _w, _p):
        state = self.webrtc.get_property('ice-connection-state')
        if state in (GstWebRTC.WebRTCICEConnectionState.CONNECTED, GstWebRTC.WebRTCICEConnectionState.COMPLETED):
            self.since_post('ice_ms')

    def on_connection_state(self, _w, _p):
        if self.webrtc.get_property('connection-state') == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            self.since_post('connected_ms')

    def offer_text(self):
        sdp = self.webrtc.get_property('local-description').sdp.as_text()
        lines = sdp.replace('\r\n', '\n').split('\n')
        out = []
        first = True
        for line in lines:
            out.append(line)
            # Candidates in the first section: the bundle's transport.
            if line.startswith('a=mid:') and first:
                first = False
                out.extend('a=' + c for c in self.candidates)
        return '\r\n'.join(l for l in out if l) + '\r\n'

    def post_offer(self):
        body = self.offer_text().encode()
        self.posted = time.monotonic()
        req = urllib.request.Request(self.url, data=body, method='POST', headers={'Content-Type': 'application/sdp'})
        try:
            with urllib.request.urlopen(req, timeout=20) as res:
                answer = res.read().decode()
                self.location = urllib.parse.urljoin(self.url, res.headers['Location'])
        except urllib.error.HTTPError as e:
            self.result['error'] = '%d %s' % (e.code, e.read().decode().strip())
            self.loop.quit()
            return False
        ok, msg = GstSdp.SDPMessage.new_from_text(answer)
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        self.webrtc.emit('set-remote-description', desc, None)
        self.result['location'] = self.location
        return False

    # Only receiving pads appear here: the player asks for no sink pads.
    def on_pad(self, _w, pad):
        self.since_post('first_pad_ms')
        decode = Gst.ElementFactory.make('decodebin')
        decode.connect('pad-added', self.on_decoded)
        self.pipe.add(decode)
        decode.sync_state_with_parent()
        pad.link(decode.get_static_pad('sink'))

    def on_decoded(self, _d, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        name = caps.get_structure(0).get_name()
        sink = Gst.ElementFactory.make('fakesink')
        sink.set_property('sync', False)
        sink.set_property('signal-handoffs', True)
        video = name.startswith('video')
        sink.connect('handoff', self.on_video if video else self.on_audio)
        self.pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad('sink'))

    def on_video(self, _s, _buf, pad):
        self.result['frames'] += 1
        if self.result['frames'] == 1:
            self.since_post('first_frame_ms')
        if not self.result['width']:
            s = pad.get_current_caps().get_structure(0)
            self.result['width'] = s.get_value('width')
            self.result['height'] = s.get_value('height')

    def on_audio(self, _s, _buf, _pad):
        self.result['audio_buffers'] += 1

    # The resource's state as velocast tells it (GET), or its status.
    def state(self):
        try:
            with urllib.request.urlopen(self.location, timeout=10) as res:
                return json.loads(res.read().decode())
        except urllib.error.HTTPError as e:
            return e.code
        except ValueError:
            return None

    def delete(self):
        if not self.location:
            return None
        req = urllib.request.Request(self.location, method='DELETE')
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                return res.status
        except urllib.error.HTTPError as e:
            return e.code

    def run(self):
        self.pipe.set_state(Gst.State.PLAYING)
        GLib.timeout_add(int(self.seconds * 1000), self.loop.quit)
        self.loop.run()
        if self.location:
            self.result['state'] = self.state()
        self.pipe.set_state(Gst.State.NULL)
        if self.location and '--no-delete' not in sys.argv:
            self.result['deleted'] = self.delete()
        return self.result


def main():
    mode, url, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    result = Client(mode, url, seconds).run()
    print(json.dumps(result), flush=True)


if __name__ == '__main__':
    main()
