'use strict';
// Pages for the window tests. Listens on 127.0.0.1 on a free port, prints "port N" once it
// listens, then one "GET /path" line per request it serves.
//
// The start page is a plain colour with four blocks at fixed places, so a test can click them
// and read pixels: a target=_blank link, a window.open() button, a link to a host the probe's
// navigation hook refuses (localhost instead of 127.0.0.1), and an allowed local link. An
// iframe from that refused host sits in the middle: loading it must not reach the hook.
// /leave?to=HOST:PORT holds four ways of leaving for another host (see there). /export is a
// file to save.

const http = require('http');

const COLOURS = { start: '#2a7fff', second: '#1fa34a', outside: '#d12020', frame: '#f0c020' };

function page(colour, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; background: ${colour}; }
  .box { position: absolute; left: 0; width: 300px; height: 100px; display: block;
         background: #222; color: #fff; font: 20px sans-serif; border: 0; padding: 0; }
  iframe { position: absolute; left: 500px; top: 100px; width: 300px; height: 200px; border: 0; }
</style></head><body>${body}
<script>window.addEventListener('load', () => fetch('/beacon?onload'));</script>
</body></html>`;
}

let port = 0;
const server = http.createServer((req, res) => {
  console.log('GET ' + req.url);
  let body;
  switch (req.url.split('?')[0]) {
    case '/':
      body = page(COLOURS.start, `
<a class="box" style="top: 0" href="/ticket" target="_blank">nueva</a>
<button class="box" style="top: 150px" onclick="window.open('/popup')">abrir</button>
<a class="box" style="top: 300px" href="http://localhost:${port}/outside">fuera</a>
<a class="box" style="top: 450px" href="/second">segunda</a>
<iframe src="http://localhost:${port}/frame"></iframe>`);
      break;
    case '/second':
      body = page(COLOURS.second, '');
      break;
    case '/outside':
      body = page(COLOURS.outside, '');
      break;
    case '/frame':
      body = page(COLOURS.frame, '');
      break;
    case '/leave': {
      // Four ways for the main frame to leave for the outside host named by ?to=HOST:PORT,
      // each a block at a fixed place: a link, a script's location change, a form sent with
      // GET and one sent with POST. A frame of that host sits beside them.
      const to = new URL(req.url, 'http://127.0.0.1').searchParams.get('to');
      body = page(COLOURS.start, `
<a class="box" style="top: 0" href="http://${to}/link">enlace</a>
<button class="box" style="top: 150px" onclick="location = 'http://${to}/location'">location</button>
<form action="http://${to}/form-get" method="get">
  <input type="hidden" name="mesa" value="3"><button class="box" style="top: 300px">GET</button>
</form>
<form action="http://${to}/form-post" method="post">
  <input type="hidden" name="importe" value="12.50"><button class="box" style="top: 450px">POST</button>
</form>
<iframe src="http://${to}/frame"></iframe>`);
      break;
    }
    case '/race':
      // Ten tries at leaving for the refused host while twenty frames of the allowed host keep
      // navigating, so frame navigations fall between the main frame's request and its load.
      body = page(COLOURS.start, `<script>
const frames = [];
for (let k = 0; k < 20; k++) {
  const frame = document.createElement('iframe');
  frame.src = '/frame';
  document.body.appendChild(frame);
  frames.push(frame);
}
let n = 0, tries = 0, burst_end = 0;
const channel = new MessageChannel();
channel.port1.onmessage = () => {
  for (const frame of frames) frame.src = '/frame?' + n++;
  if (Date.now() < burst_end) channel.port2.postMessage(0);
};
function attempt() {
  tries += 1;
  burst_end = Date.now() + 150;
  location = 'http://localhost:${port}/outside?' + tries;
  channel.port2.postMessage(0);
  if (tries < 10) setTimeout(attempt, 400);
}
window.addEventListener('load', () => setTimeout(attempt, 300));
</script>`);
      break;
    case '/export':
      // A file the engine cannot show, which the window saves.
      res.writeHead(200, { 'content-type': 'application/octet-stream',
                           'content-disposition': 'attachment; filename="cierre-de-caja.csv"' });
      res.end('mesa;importe\n3;12.50\n');
      return;
    default:
      body = '';
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  console.log('port ' + port);
});
