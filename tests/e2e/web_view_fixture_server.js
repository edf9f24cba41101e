'use strict';
// A local server for the web view's end-to-end tests, installed as the launcher's server in a
// stage of the test's own. Its pages report to /informe what they find stored (cookie,
// localStorage, IndexedDB), their size (zoom) and each time they are shown; /eventos lists
// those reports and every page request with the cookie it carried.
//
//   /          the till's page: stores its values the first time, a big link to /segunda
//   /segunda   a second page
//   /entrar    sets the login cookie, a persistent one (Max-Age a month)
//   /menu      a link, an image, a text field with text, and empty space, at fixed places
//   /pausar    ?ms=N: stops answering for N ms (the port refuses connections meanwhile)
//   /seguir    lets the exports that wait (below) go on
//   /traspasar hands the listening port to a process of its own (which answers with the heir's
//              pid once it serves), and ends: the port never stops answering
//
// The till's page also holds, at fixed places, what starts a download: the server's export
// (an attachment), an export the page makes itself (a Blob and a download attribute), an
// attachment whose suggested name climbs out of its folder, and one that breaks off halfway;
// below them a link to a local file report and one to a loopback port where nothing listens;
// beside the first, a file of a type no engine shows, sent without being called an attachment,
// below that a button that prints the page, and below that an export that sends its first part
// and waits for /seguir before it sends the rest.

const http = require('http');
const childProcess = require('child_process');

const port = Number(process.env.QUILLORA_PORT || process.argv[2] || 8788);
const events = [];

const REPORT = `
<script>
  function report(fields) {
    return fetch('/informe?' + new URLSearchParams(Object.assign({pagina: location.pathname},
                                                                  fields)));
  }
  function openStore() {
    return new Promise((resolve, reject) => {
      const request = indexedDB.open('caja', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('valores');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }
  function readStored() {
    return openStore().then(db => new Promise(resolve => {
      const get = db.transaction('valores').objectStore('valores').get('turno');
      get.onsuccess = () => resolve(get.result === undefined ? '' : get.result);
      get.onerror = () => resolve('error');
    }));
  }
  function store() {
    localStorage.setItem('turno', 'ls-tarde');
    return openStore().then(db => new Promise(resolve => {
      const tx = db.transaction('valores', 'readwrite');
      tx.objectStore('valores').put('idb-tarde', 'turno');
      tx.oncomplete = resolve;
    })).then(() => fetch('/entrar'));
  }
  // pageshow, not load: a page brought back from the history cache shows without loading.
  window.addEventListener('pageshow', () => { report({mostrada: '1', ancho: innerWidth}); });
  window.addEventListener('resize', () => { report({ancho: innerWidth}); });
</script>`;

function page(title, body, script) {
  return `<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>${title}</title>
<style>
  body { margin: 0; font-family: sans-serif; background: #1d3557; color: #fff; }
  .zona { position: absolute; left: 40px; width: 400px; height: 60px; font-size: 24px; }
  a.zona { display: block; color: #ffe680; }
</style></head>
<body>${body}${REPORT}<script>${script || ''}</script></body></html>`;
}

// The bytes of the exports: every byte value, so a file changed on the way shows.
const EXPORT = Buffer.concat([Buffer.from('mesa;importe\n3;4500\n'),
                              Buffer.from(Array.from({length: 256}, (_, i) => i))]);

// The export that waits: long enough for its first half to make a start.
const WAITING_EXPORT = Buffer.concat(Array(64).fill(EXPORT));

const DOWNLOADS = `
  <a class="zona" style="top:200px" href="/exportar">Exportar ventas</a>
  <a class="zona" style="top:300px" href="#" id="blob">Exportar caja</a>
  <a class="zona" style="top:400px" href="/hostil">Exportar hostil</a>
  <a class="zona" style="top:500px" href="/roto">Exportar roto</a>
  <a class="zona" style="top:600px" href="file:///tmp/cierre.html">Informe de cierre</a>
  <a class="zona" style="top:700px" href="http://127.0.0.1:8789/">Otro servicio</a>
  <a class="zona" style="left:500px;top:200px" href="/binario">Exportar copia</a>
  <a class="zona" style="left:500px;top:400px" href="/en-espera">Exportar en espera</a>
  <script>
    document.getElementById('blob').addEventListener('click', event => {
      event.preventDefault();
      const bytes = new Uint8Array(256).map((_, i) => 255 - i);
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['caja;total\\n', bytes]));
      link.download = 'caja.txt';
      link.click();
    });
  </script>`;

// The page's own print button, beside the exports.
const PRINT = `
  <a class="zona" style="left:500px;top:300px" href="#" id="imprimir">Imprimir</a>
  <script>
    document.getElementById('imprimir').addEventListener('click', event => {
      event.preventDefault();
      window.print();
    });
  </script>`;

const PAGES = {
  '/': () => page('Caja', '<a class="zona" id="segunda" style="top:100px" href="/segunda">Segunda</a>' + DOWNLOADS + PRINT, `
    readStored().then(idb => {
      const ls = localStorage.getItem('turno') || '';
      return report({cookie: document.cookie, ls: ls, idb: idb}).then(() => {
        if (!ls && !idb) { return store().then(() => report({guardado: '1'})); }
      });
    });`),
  '/segunda': () => page('Segunda', '<p class="zona" style="top:100px">Segunda página</p>'),
  '/menu': () => page('Menú', `
    <a class="zona" style="top:100px" href="/segunda">Un enlace</a>
    <img class="zona" style="top:200px" alt="" src="/imagen.svg">
    <input class="zona" style="top:300px" id="texto" value="texto para cortar">`),
};

const sockets = new Set();
// What each export that waits does once it may go on.
const waiting = [];

const server = http.createServer((request, response) => {
  const address = new URL(request.url, 'http://127.0.0.1');
  if (address.pathname === '/pausar') {
    const ms = Number(address.searchParams.get('ms'));
    response.writeHead(204, {'Cache-Control': 'no-store', 'Connection': 'close'});
    response.end(() => {
      // Kept-alive connections go too, so the very next request finds the port closed.
      server.close();
      for (const socket of sockets) socket.destroy();
      setTimeout(() => server.listen(port, '127.0.0.1'), ms);
    });
    return;
  }
  if (address.pathname === '/traspasar') {
    const heir = childProcess.fork(__filename, [], {
      detached: true, stdio: ['ignore', 'ignore', 'ignore', 'ipc'],
      env: {...process.env, QUILLORA_HEREDERO: '1'},
    });
    heir.once('message', () => {
      response.writeHead(200, {'Content-Type': 'application/json', 'Connection': 'close'});
      response.end(JSON.stringify({heredero: heir.pid}), () => {
        heir.disconnect();
        heir.unref();
        process.exit(0);
      });
    });
    heir.send('servidor', server);
    return;
  }
  if (address.pathname === '/seguir') {
    for (const go of waiting.splice(0)) go();
    response.writeHead(204, {'Cache-Control': 'no-store'});
    response.end();
    return;
  }
  if (address.pathname === '/eventos') {
    response.writeHead(200, {'Content-Type': 'application/json', 'Cache-Control': 'no-store'});
    response.end(JSON.stringify(events));
    return;
  }
  if (address.pathname === '/informe') {
    events.push({informe: Object.fromEntries(address.searchParams)});
    response.writeHead(204, {'Cache-Control': 'no-store'});
    response.end();
    return;
  }
  if (address.pathname === '/entrar') {
    response.writeHead(204, {
      'Set-Cookie': 'sesion=cajero-7; Max-Age=2592000; Path=/; SameSite=Lax',
      'Cache-Control': 'no-store',
    });
    response.end();
    return;
  }
  if (address.pathname === '/exportar' || address.pathname === '/hostil') {
    const name = address.pathname === '/exportar' ? 'ventas.csv' : '../../.bashrc';
    events.push({descarga: address.pathname});
    response.writeHead(200, {
      'Content-Type': 'text/csv',
      'Content-Disposition': `attachment; filename="${name}"`,
      'Content-Length': EXPORT.length,
    });
    response.end(EXPORT);
    return;
  }
  if (address.pathname === '/binario') {
    events.push({descarga: address.pathname});
    response.writeHead(200, {'Content-Type': 'application/x-quillora-copia',
                             'Content-Length': EXPORT.length});
    response.end(EXPORT);
    return;
  }
  if (address.pathname === '/roto') {
    // Promises more than it sends, then hangs up: the download cannot complete.
    events.push({descarga: address.pathname});
    response.writeHead(200, {
      'Content-Type': 'text/csv',
      'Content-Disposition': 'attachment; filename="roto.csv"',
      'Content-Length': EXPORT.length * 100,
    });
    response.write(EXPORT);
    setTimeout(() => request.socket.destroy(), 300);
    return;
  }
  if (address.pathname === '/en-espera') {
    // Its first half is more than the engine reads before it decides what the answer is.
    events.push({descarga: address.pathname});
    response.writeHead(200, {
      'Content-Type': 'text/csv',
      'Content-Disposition': 'attachment; filename="espera.csv"',
      'Content-Length': WAITING_EXPORT.length,
    });
    response.write(WAITING_EXPORT.subarray(0, WAITING_EXPORT.length / 2));
    waiting.push(() => response.end(WAITING_EXPORT.subarray(WAITING_EXPORT.length / 2)));
    return;
  }
  if (address.pathname === '/imagen.svg') {
    response.writeHead(200, {'Content-Type': 'image/svg+xml'});
    response.end('<svg xmlns="http://www.w3.org/2000/svg" width="400" height="60">' +
                 '<rect width="400" height="60" fill="#e63946"/></svg>');
    return;
  }
  const make = PAGES[address.pathname];
  if (!make) {
    response.writeHead(404, {'Content-Type': 'text/plain'});
    response.end('no encontrado');
    return;
  }
  events.push({pagina: address.pathname, cookie: request.headers.cookie || ''});
  response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
  response.end(make());
});

server.on('connection', socket => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

if (process.env.QUILLORA_HEREDERO) {
  // The heir serves on the port its parent listened on, and says so.
  process.on('message', (message, handle) => {
    if (message === 'servidor') server.listen(handle, () => process.send('escuchando'));
  });
} else {
  server.listen(port, '127.0.0.1', () => {
    console.log('Servidor de pruebas escuchando en http://127.0.0.1:' + port + '/');
  });
}
