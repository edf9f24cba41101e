// A stand-in server for the start tests: prints what it was started with and ends.
const fields = {
  argv: process.argv.slice(1),
  cwd: process.cwd(),
  NODE_ENV: process.env.NODE_ENV,
  node_env_names: Object.keys(process.env).filter((k) => k.toLowerCase() === 'node_env'),
  QUILLORA_PORT: process.env.QUILLORA_PORT,
  QUILLORA_DATA_DIR: process.env.QUILLORA_DATA_DIR,
};
process.stdout.write('salida:' + JSON.stringify(fields) + '\n');
process.stderr.write('errores:en la salida de errores\n');
