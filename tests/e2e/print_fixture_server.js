'use strict';
// A local server for the printing tests, installed as the launcher's server in a stage of the
// test's own. Its one page is a receipt whose title and text carry the test's token
// (QUILLORA_TEST_TOKEN, which the launcher passes on to its server); clicking anywhere on it
// calls window.print() and then does what /modo?valor=… last set, as a till's page goes on
// at once: "limpiar" clears the table, "siguiente" goes to the next customer's screen, "dos"
// prints a second copy and then clears the table. /eventos lists the pages shown and the
// tables cleared.

const http = require('http');

const port = Number(process.env.QUILLORA_PORT || process.argv[2] || 8788);
const token = process.env.QUILLORA_TEST_TOKEN || 'sin-token';
const events = [];

const RECEIPT = `<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Ticket ${token}</title>
<style>
  html, body { margin: 0; height: 100%; font-family: sans-serif; font-size: 28px; }
  body { cursor: pointer; padding: 40px; box-sizing: border-box; }
</style></head>
<body onclick="printed()">
<div id="ticket">
<p>RECIBO ${token}</p>
<p>Mesa 4 - Total 4500</p>
</div>
<script>
addEventListener('pageshow', () => fetch('/mostrada?ruta=' + location.pathname));
function mode() {
  const asked = new XMLHttpRequest();
  asked.open('GET', '/modo', false);
  asked.send();
  return asked.responseText;
}
function clear() {
  document.getElementById('ticket').innerHTML = '<p>MESA LIBRE</p>';
  document.title = 'Mesa libre';
  fetch('/limpiada');
}
function printed() {
  const then = mode();
  window.print();
  if (then === 'dos') window.print();
  if (then === 'limpiar' || then === 'dos') clear();
  if (then === 'siguiente') location.href = '/siguiente';
}
</script>
</body></html>`;

const NEXT = `<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Siguiente</title></head>
<body><p>SIGUIENTE CLIENTE</p>
<script>addEventListener('pageshow', () => fetch('/mostrada?ruta=' + location.pathname));</script>
</body></html>`;
let after = '';

http.createServer((request, response) => {
  const path = new URL(request.url, 'http://127.0.0.1').pathname;
  if (path === '/eventos') {
    response.writeHead(200, {'Content-Type': 'application/json'});
    response.end(JSON.stringify(events));
    return;
  }
  const query = new URL(request.url, 'http://127.0.0.1').searchParams;
  if (path === '/mostrada') {
    events.push({mostrada: query.get('ruta') || '/'});
    response.writeHead(204);
    response.end();
    return;
  }
  if (path === '/limpiada') {
    events.push({limpiada: true});
    response.writeHead(204);
    response.end();
    return;
  }
  if (path === '/modo') {
    if (query.has('valor')) after = query.get('valor');
    response.writeHead(200, {'Content-Type': 'text/plain', 'Cache-Control': 'no-store'});
    response.end(after);
    return;
  }
  if (path === '/' || path === '/siguiente') {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end(path === '/' ? RECEIPT : NEXT);
    return;
  }
  response.writeHead(404);
  response.end();
}).listen(port, '127.0.0.1');
