// The script variant of the fake sidecar: run by the Node runtime, it honours the same launch
// contract as the native one (port flag, session secret from the environment, "/health") and
// refuses requests without the exact session header.
//
//   node fake_sidecar.mjs [--session-env NAME] [--env-out FILE] [--record FILE] --port <port>
import http from 'node:http';
import fs from 'node:fs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.lastIndexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const port = Number(option('--port', NaN));
const secret = process.env[option('--session-env', 'QUARN_SESSION')] ?? '';
const envFile = option('--env-out', '');
const record = option('--record', '');

if (envFile) {
  fs.writeFileSync(envFile, JSON.stringify({
    argv: process.argv, cwd: process.cwd(), pid: process.pid, env: process.env,
  }));
}

const server = http.createServer((req, res) => {
  const sessions = req.headersDistinct['x-quarn-session'] ?? [];
  const refused = secret === '' || sessions.length !== 1 || sessions[0] !== secret;
  const path = req.url.split('?')[0];
  if (record) {
    fs.appendFileSync(record, JSON.stringify({
      method: req.method, path, sessionHeaders: sessions.length, refused,
    }) + '\n');
  }
  res.setHeader('content-type', 'application/json');
  if (refused) {
    res.statusCode = 401;
    res.end('{"error":"session required"}');
  } else if (path === '/health') {
    res.end('{"status":"ok"}');
  } else {
    res.statusCode = 404;
    res.end('{"error":"no route"}');
  }
});
server.listen(port, '127.0.0.1');
