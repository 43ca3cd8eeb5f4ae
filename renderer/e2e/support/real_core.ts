// The real Core for browser tests: the harness program starts the production Core composition
// (fresh profile, fake sidecar installed as a pack), serves dist/ with the program's content
// security policy, and hands out the shell's page initialisation script. The page is opened at
// http://wevo.localhost, one of the shell origins the Core accepts, which the browser resolves to
// the harness's page server: one of the run's browsers through its page relay
// (support/page_relay.ts), with a fresh context per page, or a browser of the page's own while
// other harnesses hold every relay.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type BrowserContext, type Page, type Route } from 'playwright-core';
import { inject } from 'vitest';
import { CHROMIUM, CHROMIUM_ARGS, forwardMedia } from './app';
import { leaseRelay } from './page_relay';

const REPO = new URL('../../../', import.meta.url).pathname;
const HARNESS = process.env.QUARN_CORE_HARNESS ?? join(REPO, 'build/desktop/quarn_core_harness');
export const FAKE_SIDECAR = process.env.QUARN_FAKE_SIDECAR ?? join(REPO, 'build/tests/quarn_fake_sidecar');
const DIST = join(REPO, 'renderer/dist');
export const PAGE_ORIGIN = 'http://wevo.localhost';
/** The program's version, from its one home (the desktop configuration): what the real Core
 * reports and checks each pack's lowest host version against. */
export const PROGRAM_VERSION = (
  JSON.parse(readFileSync(join(REPO, 'desktop/wevo/wevo.conf.json'), 'utf8')) as { version: string }
).version;

export interface RealCore {
  /** The Core's loopback address and the session token the shell gave the page. */
  core: string;
  token: string;
  /** The harness's own server of dist/. */
  page: string;
  profile: string;
  stderr(): string;
  /** Everything the harness printed so far, the Core log's echo included. */
  stdout(): string;
  stop(): Promise<number | null>;
  /** Ends the harness at once, as a crash or a killed process would: nothing is shut down. */
  kill(): Promise<number | null>;
}

export interface RealCoreOptions {
  /** A profile prepared by the test (for example with an engine pack); a fresh one otherwise. */
  profile?: string;
  /** The page folder to serve; the built renderer by default. */
  dist?: string;
  /** A catalog served on this machine: its base address, its public key and TLS certificate. */
  catalog?: { base: string; keyFile: string; caFile: string };
  /** The folder in which the harness accepts a save dialog under the suggested file name. */
  saveDir?: string;
  /** Installs a stem separator pack ("vx.test.stems") run by the fake separator in this mode:
   * "ok" splits into four stems in a few seconds, "never-finish" runs until cancelled, "fail"
   * ends in an error. */
  stemSeparator?: string;
  /** Installs the training pack ("vx.quarn.training.acestep") run by the fake trainer in this
   * mode ("ok", or one of its faults: "hang", "503", "non-json", "kill", "fail", ...). */
  trainingSidecar?: string;
  /** The Core looks at a running training stage every this many milliseconds instead of at the
   * program's pace (once a second), so that a training of the fake trainer ends sooner. */
  trainingPollMs?: number;
  /** The Core asks the engine pack about a running take every this many milliseconds instead of
   * at the program's pace (once a second, twice for a second-generation pack), for a test whose
   * takes only have to finish: each take still goes through every state, each for a shorter
   * while. */
  enginePollMs?: number;
  /** The Core runs as a program that is not the packaged one (training is offered here). */
  unpackaged?: boolean;
  /** More environment for the harness (for example a PATH with a stand-in nvidia-smi). */
  env?: Record<string, string>;
  /** The folder the harness picks when a folder dialog opens. */
  pickDir?: string;
  /** The file the harness picks when a file dialog opens. */
  pickFile?: string;
  /** The community trainings index base address (its signature verifies under the catalog's
   * key, so it comes with `catalog`). */
  trainingsIndex?: string;
  /** The Core takes part in the sibling-application protocol and answers both of its native
   * questions with `answer`. It runs inside a private D-Bus session whose Secret Service keeps
   * its sibling tokens (scripts/with-secret-service), with these variables set in it (the
   * per-user roots the sibling program shares, for one). */
  vexlo?: { answer: 'allow' | 'deny'; env: Record<string, string> };
  /** A stand-in for both cloud providers (support/cloud_stub.ts): its address and certificate.
   * The Core keeps the API keys in a private D-Bus session's Secret Service, as the program does
   * in the user's (scripts/with-secret-service). */
  cloud?: { base: string; caFile: string };
  /** The harness's user accepts every native confirmation (an agent's approval, say) instead of
   * cancelling it. */
  confirm?: boolean;
  /** The file to which the harness appends each address a gesture opens (the feedback form),
   * answering the gesture as done; such gestures are cancelled without it. */
  openedUrls?: string;
  /** The shell's update agent answers the update channels, with the release key in this PEM file
   * and the feed at QUARN_WEVO_FEED_BASE (from `env`). */
  updaterKey?: string;
}

/** The agent bridge program beside the harness, as the desktop program finds it beside itself;
 * null when it is not built. */
export function agentBridgeBeside(): string | null {
  const program = join(dirname(HARNESS), 'quarn-mcp');
  return existsSync(program) && statSync(program).isFile() ? program : null;
}

// The harnesses of this file that have not ended, for the log a failed test prints
// (support/failure_log.ts).
const running = new Set<RealCore>();

/** The end of each running harness's output, for a failed test's report: what the Core did
 * while the page waited. Empty when none runs. */
export function runningCoreLogs(lines = 150): string {
  const tail = (text: string) => text.split('\n').slice(-lines).join('\n');
  return [...running]
    .map(
      (core) =>
        `--- the real Core at ${core.core}: standard error ---\n${tail(core.stderr())}\n` +
        `--- its standard output (the Core log) ---\n${tail(core.stdout())}`,
    )
    .join('\n');
}

export async function startRealCore(opts: RealCoreOptions = {}): Promise<RealCore> {
  if (!existsSync(HARNESS)) throw new Error(`${HARNESS} is missing: build the C++ tree first (make build)`);
  const args = ['--dist', opts.dist ?? DIST, ...(opts.profile ? ['--profile', opts.profile] : [])];
  if (opts.saveDir) args.push('--save-dir', opts.saveDir);
  if (opts.stemSeparator) args.push('--stem-separator', opts.stemSeparator);
  if (opts.pickDir) args.push('--pick-dir', opts.pickDir);
  if (opts.pickFile) args.push('--pick-file', opts.pickFile);
  if (opts.confirm) args.push('--confirm');
  if (opts.trainingSidecar) args.push('--training-sidecar', opts.trainingSidecar);
  if (opts.trainingPollMs !== undefined) args.push('--training-poll-ms', String(opts.trainingPollMs));
  if (opts.enginePollMs !== undefined) args.push('--engine-poll-ms', String(opts.enginePollMs));
  if (opts.unpackaged) args.push('--unpackaged');
  if (opts.openedUrls) args.push('--opened-urls', opts.openedUrls);
  if (opts.updaterKey) args.push('--updater', opts.updaterKey);
  const env: NodeJS.ProcessEnv = { ...process.env, ...(opts.env ?? {}) };
  if (opts.catalog) {
    args.push('--catalog-key', opts.catalog.keyFile, '--catalog-ca', opts.catalog.caFile);
    // The address override holds in a build that is not official.
    env.QUARN_CATALOG_BASE = opts.catalog.base;
    delete env.QUARN_OFFICIAL_BUILD;
  }
  if (opts.trainingsIndex) env.QUARN_TRAININGS_INDEX_BASE = opts.trainingsIndex;
  if (opts.cloud) args.push('--cloud-base', opts.cloud.base, '--cloud-ca', opts.cloud.caFile);
  let program = HARNESS;
  if (opts.vexlo) {
    args.push('--vexlo', opts.vexlo.answer);
    // The session wrapper sets its own folders; `env` puts the test's back for the harness.
    const vars = Object.entries(opts.vexlo.env).map(([k, v]) => `${k}=${v}`);
    args.unshift('env', ...vars, HARNESS);
    program = join(REPO, 'scripts/with-secret-service');
  } else if (opts.cloud) {
    args.unshift(HARNESS);
    program = join(REPO, 'scripts/with-secret-service');
  }
  const child: ChildProcess = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
  let errors = '';
  let output = '';
  child.stderr!.on('data', (d: Buffer) => (errors += d.toString()));
  child.stdout!.on('data', (d: Buffer) => (output += d.toString()));
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));
  const lines = createInterface({ input: child.stdout! });
  // The Core log echoes to standard output too; the harness's own line names the page server.
  const first = await Promise.race([
    new Promise<string>((resolve) =>
      lines.on('line', (line) => {
        if (line.startsWith('{"core":')) resolve(line);
      }),
    ),
    exited.then((code) => {
      throw new Error(`the Core harness ended (${code}) before it was ready:\n${errors}`);
    }),
  ]);
  const info = JSON.parse(first) as { core: string; token: string; page: string; profile: string };
  const core: RealCore = {
    ...info,
    stderr: () => errors,
    stdout: () => output,
    async stop() {
      child.stdin!.end();
      return exited;
    },
    async kill() {
      child.kill('SIGKILL');
      return exited;
    },
  };
  running.add(core);
  void exited.then(() => running.delete(core));
  return core;
}

/** Calls a channel over the Core's own route, as the page does, with the session token. */
export async function callCore<T = unknown>(
  core: RealCore,
  channel: string,
  args: unknown[] = [],
): Promise<{ ok: boolean; data?: T; error?: string }> {
  const res = await fetch(`${core.core}/v1/ipc/${channel}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${core.token}`, 'content-type': 'application/json' },
    body: JSON.stringify(args),
  });
  return (await res.json()) as { ok: boolean; data?: T; error?: string };
}

export interface RealApp {
  page: Page;
  context: BrowserContext;
  /** The URLs of the WebSockets the page opened. */
  sockets: string[];
  close(): Promise<void>;
}

export interface OpenOptions {
  /**
   * Gives the page a shell host whose "core_gesture" command goes through the harness's gesture
   * route (the shell's checks and the Core's broker); the commands the harness answers as the shell
   * does ("listen_gate_record") go to its command route, and the others are refused. Media URLs
   * take the loopback host form and are answered from the Core's media route, as the shell's
   * scheme handler does.
   */
  shell?: boolean;
  /** Shell commands other than "core_gesture" that the page's shell host answers, each by the
   * test's function of the command's arguments (run in the test, not the page); the rest are
   * refused. */
  commands?: Record<string, (args: unknown) => unknown>;
}

// This file's connections to the run's browsers, each made by the first page that needs it, and
// what else its pages hold (leases of the relays, browsers of a page's own): all closed with the
// file (endRealCoreFile), also those of a page its test left open.
const runBrowsers = new Map<string, Promise<Browser>>();
const held = new Set<() => Promise<void>>();

/** What a file's pages and Cores leave behind goes with the file, not with its worker: files
 * share worker processes, and this module with them (support/file_end.ts calls this once the
 * file's own hooks have run). */
export async function endRealCoreFile(): Promise<void> {
  // Pages first: a harness's page server waits, when it stops, for the connections a browser
  // keeps open to it, and those end with the page's browser and its relay lease.
  const connected = [...runBrowsers.values()];
  runBrowsers.clear();
  const left = [...held];
  held.clear();
  const closing = await Promise.allSettled([
    ...connected.map(async (browser) => (await browser).close()),
    ...left.map((close) => close()),
  ]);
  // A harness the file did not stop ends as it would with the file's own worker: its standard
  // input closes.
  await Promise.all([...running].map((core) => core.stop()));
  const failed = closing.filter((r) => r.status === 'rejected');
  if (failed.length)
    throw new AggregateError(
      failed.map((r) => r.reason),
      'a page of the file did not close',
    );
}

const VIEWPORT = { width: 1180, height: 760 };

/** A fresh context whose shell origin reaches the harness page server on `pagePort`, and what
 * closing it must also do. */
async function contextFor(pagePort: number): Promise<{ context: BrowserContext; done: () => Promise<void> }> {
  // The page is loaded over loopback from the harness but under the shell origin, so that the
  // browser treats it as a local page and sends the Origin the Core accepts. The mapping of the
  // origin is the browser's own (a page answered by a route instead counts as a public one, whose
  // calls to the loopback Core the browser blocks): each of the run's browsers maps it to its
  // relay, and the page goes to the first browser whose relay is free or already this harness's.
  for (const relay of inject('pageRelays') ?? []) {
    const release = await leaseRelay(relay.control, pagePort);
    if (!release) continue;
    held.add(release);
    const done = async () => {
      if (held.delete(release)) await release();
    };
    try {
      if (!runBrowsers.has(relay.browser)) runBrowsers.set(relay.browser, chromium.connect(relay.browser));
      const context = await (await runBrowsers.get(relay.browser)!).newContext({ viewport: VIEWPORT });
      return { context, done };
    } catch (e) {
      await done();
      throw e;
    }
  }
  // Pages of other harnesses hold every relay (or the run has none): a browser of this page's
  // own, on a fresh profile.
  const dataDir = mkdtempSync(join(tmpdir(), 'quarn-e2e-real-'));
  const context = await chromium.launchPersistentContext(dataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, `--host-resolver-rules=MAP wevo.localhost:80 127.0.0.1:${pagePort}`],
    viewport: VIEWPORT,
  });
  const close = async () => {
    await context.close();
    rmSync(dataDir, { recursive: true, force: true });
  };
  held.add(close);
  return {
    context,
    done: async () => {
      if (held.delete(close)) await close();
    },
  };
}

/** Opens the page the way the shell does: the initialisation script at document start. */
export async function openOnRealCore(core: RealCore, opts: OpenOptions = {}): Promise<RealApp> {
  const { context, done } = await contextFor(Number(new URL(core.page).port));
  const init = await (await fetch(`${core.page}/__core_gate.js`)).text();
  await context.addInitScript({ content: init });
  if (opts.shell) {
    await context.exposeBinding('__harnessGesture', async (_source, channel: unknown, args: unknown) => {
      const res = await fetch(`${core.page}/__gesture`, { method: 'POST', body: JSON.stringify({ channel, args }) });
      if (!res.ok) throw new Error(`the harness refused the gesture (${res.status})`);
      return res.json();
    });
    // A command the test answers, else one the harness answers as the shell does; null for the
    // rest. The answer is a reply so that the page can reject with the shell's error text.
    const commands = opts.commands ?? {};
    await context.exposeBinding('__harnessCommand', async (_source, command: string, args: unknown) => {
      const answer = commands[command];
      if (answer) {
        try {
          return { ok: true, data: await answer(args) };
        } catch (e) {
          return { ok: false, error: e instanceof Error ? e.message : String(e) };
        }
      }
      const res = await fetch(`${core.page}/__command`, { method: 'POST', body: JSON.stringify({ command, args }) });
      return res.status === 404 ? null : res.json();
    });
    await context.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      const gesture = (channel: unknown, args: unknown) =>
        (w.__harnessGesture as (c: unknown, a: unknown) => Promise<unknown>)(channel, args);
      const command = (name: string, args: unknown) =>
        (w.__harnessCommand as (c: string, a: unknown) => Promise<{ ok: boolean; data?: unknown; error?: string } | null>)(
          name,
          args,
        );
      w.__WEVO__ = {
        core: {
          async invoke(name: string, args?: { channel?: unknown; args?: unknown }) {
            if (name === 'core_gesture') return gesture(args?.channel, args?.args);
            // The shell rejects a command with its error text.
            const answer = await command(name, args ?? {});
            if (answer === null) throw new Error(`command ${name} not found`);
            if (!answer.ok) throw answer.error;
            return answer.data;
          },
          convertFileSrc: (path: string, scheme: string) => `http://${scheme}.localhost/${path}`,
        },
        event: { listen: () => Promise.resolve(() => {}) },
      };
    });
    // The shell's scheme handler: the first path piece names the track or the probe clip.
    const forward = (route: Route, corePath: string) => {
      const id = new URL(route.request().url()).pathname.split('/').filter(Boolean)[0] ?? '';
      return forwardMedia(route, `${core.core}${corePath}${encodeURIComponent(id)}`, core.token, (res, headers, body) => ({
        status: res.status,
        headers,
        body,
      }));
    };
    await context.route('http://quarn-track.localhost/**', (route) => forward(route, '/v1/media/track/'));
    await context.route('http://quarn-probe.localhost/**', (route) => forward(route, '/v1/media/probe/'));
  }
  const page = context.pages()[0] ?? (await context.newPage());
  const sockets: string[] = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.goto(`${PAGE_ORIGIN}/index.html`);
  return {
    page,
    context,
    sockets,
    async close() {
      await context.close();
      await done();
    },
  };
}

/**
 * Opens the page with the given feature gates on and shows the Library once it lists `shown`
 * takes, as a user who turned the features on would find it.
 */
export async function openLibraryOnRealCore(
  core: RealCore,
  gates: string[],
  shown: number,
  opts: OpenOptions = {},
): Promise<RealApp> {
  const app = await openOnRealCore(core, opts);
  app.page.setDefaultTimeout(15_000);
  await app.page.evaluate((names) => {
    for (const g of names) localStorage.setItem(`quarn.gate.${g}`, '1');
  }, gates);
  await app.page.reload();
  await app.page.getByRole('button', { name: 'Library' }).click();
  await app.page.getByText(`${shown} shown`).waitFor({ timeout: 20_000 });
  return app;
}
