// The demo's plug-in catalog, served on 127.0.0.1: HTTPS with a throwaway self-signed certificate
// and a catalog signed with a throwaway Ed25519 key, both made when it starts. It lists the test
// engine (the project's fake sidecar speaking the first-generation engine protocol, whose takes
// are tones of the length, key and tempo asked, or of a key that follows the prompt and the seed)
// under the engine identifiers the set-up recommends, the test tone engine (the fake sidecar's
// second-generation engine, which also covers, extends and replaces sections of takes, keeping
// the rest of a take byte for byte) and the test stem separator (the fake
// sidecar's separator) under the recommended separator's identifier; each pack's program is the
// fake sidecar itself. The packs ask for no newer program than the one given.
//
//   node catalog_server.mjs --dir DIR --sidecar PROGRAM --version PROGRAM_VERSION
//                           [--engine-dir DIR]
//
// With --engine-dir the test engines keep their request log there, and while the file "hold"
// exists there no take of theirs yields its result, so a test can keep one running.
// DIR (an existing, private folder) gets "catalog-key.pem" (the public key to verify with) and
// "tls-cert.pem" (the certificate to trust); the private keys stay in this process. One JSON line
// on standard output names the catalog's base address and both files; it then serves until it is
// sent SIGTERM or SIGINT.
import { execFileSync } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

function args(argv) {
  const out = {};
  for (let i = 0; i + 1 < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) throw new Error(`unexpected argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const name of ['dir', 'sidecar', 'version'])
    if (!out[name]) throw new Error(`--${name} is required`);
  return out;
}

const opts = args(process.argv.slice(2));

// The recommended set-up names these: the compact engine (processor, Vulkan, 8 GB NVIDIA cards),
// the full one (NVIDIA cards of 12 GB and more) and the stem separator.
const ENGINES = [
  { id: 'vx.quarn.engine.ralvox-ace', name: 'Test engine' },
  { id: 'vx.quarn.engine.acestep', name: 'Test engine (full)' },
];
const SEPARATOR = { id: 'vx.quarn.processor.stems-demucs', name: 'Test stem separator' };
// The second-generation engine and its descriptor, the one the project's tests install.
const TONE = { id: 'vx.quarn.engine.demo-tone', name: 'Test tone engine (cover, extend, replace)' };
const TONE_DESCRIPTOR = new URL('../../tests/fake_sidecar/engine_v2_descriptor.json', import.meta.url);

// The TLS key exists on disk only until it is read.
const tlsKeyFile = join(opts.dir, 'tls-key.pem');
const caFile = join(opts.dir, 'tls-cert.pem');
execFileSync(
  'openssl',
  [
    'req',
    '-x509',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:P-256',
    '-nodes',
    '-keyout',
    tlsKeyFile,
    '-out',
    caFile,
    '-days',
    '2',
    '-subj',
    '/CN=127.0.0.1',
    '-addext',
    'subjectAltName=IP:127.0.0.1',
  ],
  { stdio: 'ignore' },
);
const tlsKey = readFileSync(tlsKeyFile);
rmSync(tlsKeyFile);
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const keyFile = join(opts.dir, 'catalog-key.pem');
writeFileSync(keyFile, publicKey.export({ type: 'spki', format: 'pem' }));

const program = readFileSync(opts.sidecar);
const files = new Map([['/files/fake-sidecar', program]]);
// The engines' weight files, one per model the test engine lists: a recipe names a take's model
// by its file's digest in the signed catalog. Their bytes are stand-ins; the test engine reads none.
const MODELS = ['acestep-v15-xl-turbo', 'acestep-v15-turbo', 'acestep-v15-sft'];
for (const m of MODELS) files.set(`/files/${m}.safetensors`, Buffer.from(`demo weights of ${m}\n`));
files.set('/files/engine.json', readFileSync(TONE_DESCRIPTOR));
let document = '';
let signature = '';

const server = createServer({ key: tlsKey, cert: readFileSync(caFile) }, (req, res) => {
  const path = (req.url ?? '/').split('?')[0];
  if (path === '/v2/catalog.json') {
    res.writeHead(200, { 'content-type': 'application/json' }).end(document);
    return;
  }
  if (path === '/v2/catalog.json.sig') {
    res.writeHead(200, { 'content-type': 'text/plain' }).end(signature);
    return;
  }
  const bytes = files.get(path);
  if (!bytes) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length }).end(bytes);
});
// Bounded: a client holds a connection for at most a minute, headers within ten seconds.
server.headersTimeout = 10_000;
server.requestTimeout = 60_000;
server.keepAliveTimeout = 5_000;
server.maxConnections = 32;

server.listen(0, '127.0.0.1', () => {
  const origin = `https://127.0.0.1:${server.address().port}`;
  const asset = {
    path: 'bin/fake',
    sha256: createHash('sha256').update(program).digest('hex'),
    bytes: program.length,
    executable: true,
    sources: [{ kind: 'vendor', url: `${origin}/files/fake-sidecar` }],
  };
  const weights = MODELS.map((m) => {
    const bytes = files.get(`/files/${m}.safetensors`);
    return {
      path: `models/${m}.safetensors`,
      sha256: createHash('sha256').update(bytes).digest('hex'),
      bytes: bytes.length,
      sources: [{ kind: 'vendor', url: `${origin}/files/${m}.safetensors` }],
    };
  });
  const descriptor = files.get('/files/engine.json');
  const descriptorAsset = {
    path: 'engine.json',
    sha256: createHash('sha256').update(descriptor).digest('hex'),
    bytes: descriptor.length,
    sources: [{ kind: 'vendor', url: `${origin}/files/engine.json` }],
  };
  const pack = (id, name, kind, capabilities, executableArgs, extra = [], more = {}) => ({
    id,
    name,
    version: '1.0.0',
    kind,
    hostMinVersion: opts.version,
    platforms: ['linux'],
    capabilities,
    assets: [asset, ...extra],
    license: 'MIT',
    author: { name: 'Quarn demo' },
    executable: { bin: 'bin/fake', args: executableArgs },
    ...more,
  });
  const engineArgs = ['--ace', 'audible', ...(opts['engine-dir'] ? ['--ace-dir', opts['engine-dir']] : [])];
  const manifests = [
    ...ENGINES.map((e) => pack(e.id, e.name, 'engine', [], engineArgs, weights)),
    pack(TONE.id, TONE.name, 'engine', [], ['--engine-v2', 'engine.json'], [descriptorAsset], {
      engine: { protocolVersion: 2, descriptorAsset: 'engine.json', execution: 'local-sidecar' },
    }),
    pack(SEPARATOR.id, SEPARATOR.name, 'processor', ['stem-split'], ['--separator', 'ok']),
  ];
  document = JSON.stringify({
    schemaVersion: 1,
    generatedAt: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    plugins: manifests.map((manifest) => ({ manifest })),
  });
  signature = sign(null, Buffer.from(document), privateKey).toString('base64');
  process.stdout.write(`${JSON.stringify({ base: `${origin}/v2`, keyFile, caFile })}\n`);
});

const stop = () => {
  server.closeAllConnections();
  server.close(() => process.exit(0));
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
