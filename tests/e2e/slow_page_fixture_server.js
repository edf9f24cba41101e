'use strict';
// A local server for the progress line's end-to-end test, installed as the launcher's server.
// It accepts connections from the start (so the launcher's wait ends) but holds its answer to
// the till's page while told to, as a busy server would:
//
//   /          the till's page (dark blue, a text field with the focus, green once typed in);
//              held while `retener` is on, which it is from the start
//   /retener   holds the next requests for / until /soltar
//   /soltar    answers every held request for / and holds no more
//   /informe   what the page reports (shown, the field's text)
//   /eventos   the reports, and each request for / as it is held ({retenida: n})

const http = require('http');

const port = Number(process.env.QUILLORA_PORT || process.argv[2] || 8788);
const events = [];
let holding = true;
let held = [];
let requests = 0;

const PAGE = `<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Caja</title>
<style>body { margin: 0; background: #1d3557; color: #fff; font-family: sans-serif; }
input { position: absolute; left: 40px; top: 200px; width: 300px; font-size: 24px; }</style>
</head><body><input id="campo" autofocus>
<script>
  function report(fields) {
    return fetch('/informe?' + new URLSearchParams(Object.assign({pagina: location.pathname},
                                                                 fields)));
  }
  window.addEventListener('pageshow', () => {
    document.getElementById('campo').focus();
    report({mostrada: '1'});
  });
  // Typing turns the page green: seen on the screen even while the network is held up.
  document.getElementById('campo').addEventListener('input', event => {
    document.body.style.background = '#2a9d8f';
    report({texto: event.target.value});
  });
</script></body></html>`;

function answerPage(response) {
  response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
  response.end(PAGE);
}

http.createServer((request, response) => {
  const address = new URL(request.url, 'http://127.0.0.1');
  if (address.pathname === '/') {
    requests += 1;
    if (holding) {
      events.push({retenida: requests});
      held.push(response);
    } else {
      answerPage(response);
    }
    return;
  }
  if (address.pathname === '/retener' || address.pathname === '/soltar') {
    holding = address.pathname === '/retener';
    if (!holding) {
      held.forEach(answerPage);
      held = [];
    }
    response.writeHead(204);
    response.end();
    return;
  }
  if (address.pathname === '/informe') {
    events.push({informe: Object.fromEntries(address.searchParams)});
    response.writeHead(204);
    response.end();
    return;
  }
  if (address.pathname === '/eventos') {
    response.writeHead(200, {'Content-Type': 'application/json'});
    response.end(JSON.stringify(events));
    return;
  }
  response.writeHead(404);
  response.end();
}).listen(port, '127.0.0.1');
