// Headless Chromium as the ICE peer of the agent's tests.
// usage: node ice_test_chromium_peer.js <offer file> <answer file> <state file>
// Waits for the offer, writes the answer (after gathering), then appends each
// ICE connection state of the page to the state file.
'use strict';
const fs = require('fs');
const path = require('path');
const { launchBrowser } = require(path.join(__dirname, '..', '..', 'e2e', 'lib', 'browser.js'));

async function waitForFile(file) {
  for (;;) {
    if (fs.existsSync(file)) return fs.readFileSync(file, 'utf8');
    await new Promise((r) => setTimeout(r, 20));
  }
}

(async () => {
  const [offerFile, answerFile, stateFile] = process.argv.slice(2);
  const { context, close } = await launchBrowser();
  process.on('SIGTERM', async () => {
    await close();
    process.exit(0);
  });
  const page = context.pages()[0] || (await context.newPage());
  // A page on 127.0.0.1 (a secure context, served by the route below) may
  // use the fake microphone; with media permission the browser offers its
  // plain host candidates.
  await page.route('http://127.0.0.1/ice', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<html><body>ice</body></html>' }));
  await page.goto('http://127.0.0.1/ice');
  await page.exposeFunction('reportState', (s) => fs.appendFileSync(stateFile, s + '\n'));
  const offer = await waitForFile(offerFile);
  const answer = await page.evaluate(async (sdp) => {
    window.stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.oniceconnectionstatechange = () => window.reportState(pc.iceConnectionState);
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    // Gathering on loopback is quick; do not wait for it forever.
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
    }
    return pc.localDescription.sdp;
  }, offer);
  fs.writeFileSync(answerFile + '.tmp', answer);
  fs.renameSync(answerFile + '.tmp', answerFile);
  await new Promise(() => {});  // until the test stops us
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
