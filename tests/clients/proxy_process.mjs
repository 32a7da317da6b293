// The built proxy as a child process on free loopback ports, with its own cache file.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Generous: the sanitizer build starts and answers slowly on a loaded machine.
const START_TIMEOUT_MS = 120_000;
const STOP_TIMEOUT_MS = 60_000;
const IGNORED_ENV = /^(palvo_|(http|https|all|no)_proxy$)/i;

export async function waitFor(what, probe, timeoutMs, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

export async function within(what, promise, timeoutMs) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

export class ProxyProcess {
  constructor(binary, upstreamUrl) {
    this.binary = binary;
    this.upstreamUrl = upstreamUrl;
    this.stdout = '';
    this.stderr = '';
  }

  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'palvo-clients-'));
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !IGNORED_ENV.test(k)));
    Object.assign(env, {
      PALVO_LISTEN_ADDR: '127.0.0.1:0',
      PALVO_METRICS_ADDR: '127.0.0.1:0',
      PALVO_UPSTREAM_URL: this.upstreamUrl,
      PALVO_CACHE_DB: path.join(this.dir, 'cache.db'),
      PALVO_LOG: 'info',
    });
    this.child = spawn(this.binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdout.setEncoding('utf8').on('data', (s) => (this.stdout += s));
    this.child.stderr.setEncoding('utf8').on('data', (s) => (this.stderr += s));
    this.child.on('error', (e) => (this.stderr += `spawn failed: ${e.message}\n`));
    // A run that dies early must not leave the proxy behind.
    this.onExit = () => this.child.kill('SIGKILL');
    process.on('exit', this.onExit);

    const listening = await waitFor(
      'the "quorvanel proxy listening" log line',
      () => {
        if (this.child.exitCode !== null || this.child.signalCode !== null) {
          throw new Error(`proxy exited at start-up\n${this.stderr}`);
        }
        return this.logLines().find((l) => l.fields?.message === 'quorvanel proxy listening');
      },
      START_TIMEOUT_MS,
    );
    this.url = `http://${listening.fields.addr}`;
    this.metricsUrl = `http://${listening.fields.metrics_addr}`;
    return this;
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  logLines() {
    return this.stdout
      .split('\n')
      .filter((l) => l.startsWith('{'))
      .flatMap((l) => {
        try {
          return [JSON.parse(l)];
        } catch {
          return [];
        }
      });
  }

  // The value of one Prometheus sample, 0 when absent.
  async metric(name, labels) {
    const text = await (await fetch(`${this.metricsUrl}/metrics`)).text();
    const want = `${name}{${Object.entries(labels).map(([k, v]) => `${k}="${v}"`).join(',')}} `;
    const line = text.split('\n').find((l) => l.startsWith(want));
    return line ? Number(line.slice(want.length)) : 0;
  }

  async stop() {
    if (this.running()) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    const exit = await this.exited;
    clearTimeout(timer);
    process.off('exit', this.onExit);
    fs.rmSync(this.dir, { recursive: true, force: true });
    return exit;
  }
}
