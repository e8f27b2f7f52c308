// Runs each scenario of a test file in a child node process of its own, so every scenario starts
// with a freshly loaded module and must end with a process that exits by itself (nothing may keep
// its event loop alive once the scenario has closed the editor).
//
// The parent registers one node:test test per scenario; the child (EDITOR_SCENARIO set) loads the
// module, runs the scenario with node:assert and exits non-zero on any failure.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { PNG } = require('pngjs');

// A generous bound for a child on a loaded machine under a sanitizer; a hang fails the test.
const kChildLimitMs = 120_000;

function moduleDir() {
  const dir = process.env.EDITOR_ADDON_DIR;
  if (!dir) throw new Error('EDITOR_ADDON_DIR must name the folder holding main.node');
  return dir;
}

// A w x h PNG file whose pixel (x, y) (row 0 on top) is pixel(x, y) = [r, g, b, a].
export function writePNG(file, w, h, pixel) {
  const png = new PNG({ width: w, height: h });
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) png.data.set(pixel(x, y), (y * w + x) * 4);
  }
  fs.writeFileSync(file, PNG.sync.write(png));
  return file;
}

// Red grows to the right, green downwards, blue fixed.
export function gradient(x, y) {
  return [x % 256, y % 256, 90, 255];
}

export function decodePNG(bytes) {
  const png = PNG.sync.read(bytes);
  return {
    width: png.width,
    height: png.height,
    at: (x, y) => Array.from(png.data.subarray((y * png.width + x) * 4, (y * png.width + x) * 4 + 4)),
  };
}

export function near(a, b, tolerance = 2) {
  return a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}

// Records the results a callback receives; next() waits for the following one.
export function recorder() {
  const results = [];
  const waiters = [];
  const fn = function (action, image, ...rest) {
    results.push({ action, image, extra: rest.length, self: this });
    while (waiters.length && waiters[0].count <= results.length) waiters.shift().resolve();
  };
  fn.results = results;
  fn.next = () =>
    new Promise((resolve) => {
      const count = results.length + 1;
      waiters.push({ count, resolve });
    });
  return fn;
}

// Checks that run when the child's event loop has run dry, right before it exits.
export function atExit(check) {
  process.on('exit', () => {
    try {
      check();
    } catch (e) {
      console.error(e);
      process.exitCode = 1;
    }
  });
}

async function runChild(name, table) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-addon-'));
  try {
    const m = require(path.join(moduleDir(), 'main_test.node'));
    await table[name]({
      m,
      d: m.driver,
      production: () => require(path.join(moduleDir(), 'main.node')),
      tmp: (f) => path.join(tmp, f),
      // An 800 x 500 picture; on the default screen (1440 x 900, 2 pixels per point) it shows at
      // (520, 363), 400 x 250 points.
      image: (f = 'image.png', w = 800, h = 500) => writePNG(path.join(tmp, f), w, h, gradient),
    });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// Registers the scenarios of the file at `url` (import.meta.url), or runs one when this process
// is a scenario's child.
export function scenarios(url, table) {
  const wanted = process.env.EDITOR_SCENARIO;
  if (wanted) {
    // A scenario still waiting when the event loop runs dry waited for something that never came.
    let finished = false;
    atExit(() => assert.ok(finished, `scenario "${wanted}" did not finish`));
    runChild(wanted, table).then(
      () => (finished = true),
      (e) => {
        finished = true;
        console.error(e);
        process.exitCode = 1;
      });
    return;
  }
  const file = fileURLToPath(url);
  for (const name of Object.keys(table)) {
    test(name, { timeout: kChildLimitMs + 10_000 }, async () => {
      const child = spawn(process.execPath, [file], {
        env: { ...process.env, EDITOR_SCENARIO: name },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.on('data', (c) => (output += c));
      child.stderr.on('data', (c) => (output += c));
      const timer = setTimeout(() => child.kill('SIGKILL'), kChildLimitMs);
      const [code, signal] = await new Promise((resolve) =>
        child.on('close', (c, s) => resolve([c, s])));
      clearTimeout(timer);
      assert.ok(code === 0 && signal === null,
        `scenario "${name}" ended with code ${code}, signal ${signal}` +
        (signal === 'SIGKILL' ? ' (it did not exit by itself)' : '') + `\n${output}`);
    });
  }
}
