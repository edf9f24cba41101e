'use strict';
// The smallest local server the launcher can be run and tested against: a Spanish page with
// the links the navigation rules care about, a start counter in the data folder, and nothing
// that minds being killed at any moment.

const fs = require('fs');
const http = require('http');
const path = require('path');

const port = Number(process.env.QUILLORA_PORT || 8788);
const dataDir = process.env.QUILLORA_DATA_DIR || path.join(__dirname, 'data');

// Written to a temporary file and renamed, so a kill mid-write never leaves a torn counter.
function countStart() {
  const file = path.join(dataDir, 'arranques.txt');
  let starts = 0;
  try {
    starts = Number(fs.readFileSync(file, 'utf8')) || 0;
  } catch (_) {
    // first start, or the folder is not there: start counting afresh
  }
  starts += 1;
  try {
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(file + '.tmp', String(starts));
    fs.renameSync(file + '.tmp', file);
  } catch (err) {
    console.error('No se pudo guardar el contador de arranques: ' + err.message);
  }
  return starts;
}

const starts = countStart();
const events = [];

function page(title, body) {
  return `<!doctype html>
<html lang="es">
<head>
  <meta charset="utf-8" />
  <title>${title}</title>
  <style>
    body { font-family: sans-serif; margin: 0; background: #0b6623; color: #fff; }
    main { padding: 32px; }
    /* Fixed places, so tests can click them without reading the page. */
    .accion { position: absolute; left: 32px; width: 420px; height: 44px; line-height: 44px;
              font-size: 20px; color: #ffe680; text-align: left; padding: 0 12px; }
    button.accion { background: #083d16; border: 2px solid #ffe680; }
    #local, #inicio { top: 160px; } #externo { top: 220px; } #nueva { top: 280px; }
    #abrir { top: 340px; } #origen { top: 400px; } #pruebas { top: 460px; }
    #exportar { top: 520px; }
    #venta { top: 580px; } #teclas { top: 640px; }
    #correo { top: 160px; } #emergente { top: 220px; } #posicion { top: 280px; }
    #colgar { top: 340px; }
    /* The ticket and its buttons in a column of their own, clear of the links above. */
    #ticket { position: absolute; left: 520px; top: 140px; width: 420px; }
    #cobrar, #dos-copias { left: 520px; } #cobrar { top: 280px; } #dos-copias { top: 340px; }
  </style>
</head>
<body>
<main>
${body}
</main>
<script>
  window.addEventListener('load', () => { fetch('/beacon?onload&pagina=' + location.pathname); });
</script>
</body>
</html>
`;
}

const home = () =>
  page(
    'Quillora Local - Mesas',
    `  <h1>Quillora Local</h1>
  <p id="arranques">Arranques del servidor: ${starts}</p>
  <a class="accion" id="local" href="/mesas">Ver mesas</a>
  <a class="accion" id="externo" href="http://127.0.0.2:${port}/docs">Manual en línea</a>
  <a class="accion" id="nueva" href="http://127.0.0.1:${port}/ticket" target="_blank">Ticket en otra ventana</a>
  <button class="accion" id="abrir" onclick="window.open('https://127.0.0.2:${port}/promociones')">Abrir promociones</button>
  <a class="accion" id="origen" href="app://localhost/">Página interna del programa</a>
  <a class="accion" id="pruebas" href="/pruebas">Correo, ventanas y permisos</a>
  <a class="accion" id="exportar" href="/exportar">Exportar ventas</a>
  <input class="accion" id="venta" placeholder="Venta en curso" />
  <p class="accion" id="teclas">Teclas recibidas: </p>
  <div id="ticket"><p>TICKET Mesa 4</p><p>2 cafés - Total 4500</p></div>
  <button class="accion" id="cobrar" onclick="cobrar(1)">Cobrar e imprimir</button>
  <button class="accion" id="dos-copias" onclick="cobrar(2)">Cobrar e imprimir dos copias</button>
  <script>
    // A till prints the ticket and clears the table at once; or prints one copy for the
    // customer and one for the hall.
    function cobrar(copias) {
      for (let i = 0; i < copias; i++) window.print();
      document.getElementById('ticket').innerHTML = '<p>MESA LIBRE</p>';
      fetch('/beacon?cobrada&copias=' + copias);
    }
  </script>
  <script>
    // A sale being typed is kept in the page's storage, as the till's own pages keep it; keys
    // typed anywhere on the page show, as a barcode scanner's would reach it.
    const venta = document.getElementById('venta');
    venta.value = localStorage.getItem('venta') || '';
    venta.addEventListener('input', () => localStorage.setItem('venta', venta.value));
    document.addEventListener('keydown', (e) => {
      if (e.key.length === 1) document.getElementById('teclas').textContent += e.key;
    });
  </script>`
  );

// What a page may ask of the window beyond its own links: a mail with an attachment field, a
// window opened by a click and one opened by the page on its own, and the user's position; and
// a script that never returns, for the hang watch.
const trials = () =>
  page(
    'Quillora Local - Pruebas',
    `  <h1>Pruebas</h1>
  <a class="accion" id="correo"
     href="mailto:caja@localhost?subject=Cierre&amp;attach=/etc/passwd&amp;body=Total">Enviar cierre por correo</a>
  <button class="accion" id="emergente" onclick="window.open('http://127.0.0.1:${port}/ticket-clic')">Abrir ticket</button>
  <button class="accion" id="posicion" onclick="navigator.geolocation.getCurrentPosition(
      () => fetch('/beacon?posicion=concedida'),
      (e) => fetch('/beacon?posicion=denegada-' + e.code))">Dónde estoy</button>
  <button class="accion" id="colgar" onclick="for (;;) {}">Colgar la página</button>
  <script>
    window.addEventListener('load', () => setTimeout(() => {
      window.open('http://127.0.0.1:${port}/sin-clic');
      fetch('/beacon?emergente-sin-clic');
    }, 300));
  </script>`
  );

const tables = () =>
  page(
    'Quillora Local - Mesas libres',
    `  <h1 id="mesas">Mesas libres</h1>
  <p>Mesa 1, Mesa 2, Mesa 3</p>
  <a class="accion" id="inicio" href="/">Volver</a>`
  );

const server = http.createServer((req, res) => {
  const url = new URL(req.url, `http://127.0.0.1:${port}`);
  if (url.pathname === '/beacon') {
    events.push(url.search);
    res.writeHead(204).end();
    return;
  }
  if (url.pathname === '/eventos') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(events));
    return;
  }
  if (url.pathname === '/exportar') {
    res.writeHead(200, {
      'Content-Type': 'text/csv; charset=utf-8',
      'Content-Disposition': 'attachment; filename="ventas.csv"',
    }).end('mesa;importe\n3;4500\n');
    return;
  }
  const pages = { '/': home, '/mesas': tables, '/pruebas': trials };
  const body = Object.hasOwn(pages, url.pathname) ? pages[url.pathname]() : null;
  if (body === null) {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('No encontrado');
    return;
  }
  // A login that should outlive closing the program: the first page sets it for a month, and
  // every page request says whether it came back.
  const headers = { 'Content-Type': 'text/html; charset=utf-8' };
  if (url.pathname === '/' && !/(^|; )sesion=/.test(req.headers.cookie || '')) {
    headers['Set-Cookie'] = `sesion=demo-${starts}; Max-Age=2592000; Path=/; SameSite=Lax`;
  }
  events.push(`?pagina=${url.pathname}&cookie=${req.headers.cookie || ''}`);
  res.writeHead(200, headers).end(body);
});

// Another program on the port (often a server left over from an earlier run) is not ours to
// fight: say so and leave, and the launcher shows whatever answers there.
server.on('error', (err) => {
  console.error(`No se pudo escuchar en 127.0.0.1:${port}: ${err.message}`);
  process.exit(1);
});

server.listen(port, '127.0.0.1', () => {
  console.log(`Servidor de demostración escuchando en http://127.0.0.1:${port}/`);
});
