'use strict';
// A local server for the printing tests, installed as the launcher's server in a stage of the
// test's own. Its one page is a receipt whose title and text carry the test's token
// (QUILLORA_TEST_TOKEN, which the launcher passes on to its server); clicking anywhere on it
// calls window.print(). /eventos lists the times the page was shown.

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
<body onclick="window.print()">
<p>RECIBO ${token}</p>
<p>Mesa 4 - Total 4500</p>
<script>addEventListener('pageshow', () => fetch('/mostrada'));</script>
</body></html>`;

http.createServer((request, response) => {
  const path = new URL(request.url, 'http://127.0.0.1').pathname;
  if (path === '/eventos') {
    response.writeHead(200, {'Content-Type': 'application/json'});
    response.end(JSON.stringify(events));
    return;
  }
  if (path === '/mostrada') {
    events.push({mostrada: '/'});
    response.writeHead(204);
    response.end();
    return;
  }
  if (path === '/') {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end(RECEIPT);
    return;
  }
  response.writeHead(404);
  response.end();
}).listen(port, '127.0.0.1');
