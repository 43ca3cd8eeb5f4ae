// A loopback helper of the window tests: a page probe asks GET /shot/<name> and the X display is
// saved as <dir>/<name>.png (ffmpeg's x11grab); the answer comes once the file is whole, so the
// probe holds the screen it wants pictured until the picture is taken. With HOLD_FILE, GET
// /hold/on makes that file and /hold/off removes it: the test engine's hold file, which keeps its
// takes from ending while it exists, so that a probe can keep a take running until it is stopped.
// With RECORDING (a sound recording growing as it is made), GET /mark answers its size in bytes
// and the system clock's time (ms since the epoch) as it was read, so that a test finds in the
// recording a moment the probe took on the same clock.
//
//   node window_shots.mjs DIR [WIDTHxHEIGHT [HOLD_FILE [RECORDING]]]    prints its port, then serves
import { execFile } from 'node:child_process';
import { renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const [dir, size = '1280x1024', holdFile, recording] = process.argv.slice(2);
if (!dir || !process.env.DISPLAY) {
  process.stderr.write('usage: DISPLAY=... node window_shots.mjs DIR [WIDTHxHEIGHT [HOLD_FILE [RECORDING]]]\n');
  process.exit(2);
}

// The page's origin is the program's own scheme; its fetch needs the answer to allow it.
const HEADERS = { 'access-control-allow-origin': '*', 'content-type': 'application/json' };
const answer = (res, status, body) => {
  res.writeHead(status, HEADERS);
  res.end(JSON.stringify(body));
};

const server = createServer((req, res) => {
  const hold = /^\/hold\/(on|off)$/.exec(req.url ?? '')?.[1];
  if (req.method === 'GET' && hold && holdFile) {
    if (hold === 'on') writeFileSync(holdFile, 'hold');
    else rmSync(holdFile, { force: true });
    return answer(res, 200, { ok: true });
  }
  if (req.method === 'GET' && req.url === '/mark' && recording)
    return answer(res, 200, { ok: true, at: performance.timeOrigin + performance.now(), bytes: statSync(recording).size });
  const name = /^\/shot\/([a-z0-9-]{1,64})$/.exec(req.url ?? '')?.[1];
  if (req.method !== 'GET' || !name) return answer(res, 404, { ok: false, error: 'unknown request' });
  const file = join(dir, `${name}.png`);
  const part = join(dir, `${name}.part.png`);
  const args = ['-loglevel', 'error', '-y', '-f', 'x11grab', '-draw_mouse', '0', '-video_size', size];
  execFile('ffmpeg', [...args, '-i', process.env.DISPLAY, '-frames:v', '1', part], (err, _out, stderr) => {
    if (err) return answer(res, 500, { ok: false, error: String(stderr || err.message).trim() });
    renameSync(part, file);
    answer(res, 200, { ok: true, bytes: statSync(file).size });
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
const stop = () => {
  server.closeAllConnections();
  server.close(() => process.exit(0));
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
