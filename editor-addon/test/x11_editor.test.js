// The editor on a real X display: a private Xvfb (scripts/with-xvfb, 1280x800) whose pointer and
// keyboard xdotool drives like a person. The production main.node runs in a child process
// (x11_editor_child.js); main_test.node, built from the same sources with a test driver, tells
// where the toolbar's controls are and renders the headless picture to compare with the screen.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');

const MAIN = process.env.EDITOR_MAIN_NODE;
const MAIN_TEST = process.env.EDITOR_MAIN_TEST_NODE;
const SCREENSHOT = process.env.EDITOR_X_SCREENSHOT;
const CHILD = path.join(__dirname, 'x11_editor_child.js');
const SCREEN_HEIGHT = 800;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-x11-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const GREY = [128, 128, 128];
const BLUE = [30, 136, 229];  // swatch 3
const RED = [229, 57, 53];    // the canvas's first colour

// A 400 x 300 grey picture.
const IMAGE = path.join(dir, 'grey.png');
{
  const png = new PNG({ width: 400, height: 300 });
  for (let i = 0; i < 400 * 300; i++) png.data.set([...GREY, 255], 4 * i);
  fs.writeFileSync(IMAGE, PNG.sync.write(png));
}

// The X tools run without the sanitizer runtime that an instrumented build preloads into node.
const toolEnv = { ...process.env, LD_PRELOAD: '' };
function x(...args) {
  return execFileSync(args[0], args.slice(1).map(String), { encoding: 'utf8', env: toolEnv });
}
// xdotool steps; a text to type ends a call (xdotool's type takes every argument after it).
function act(...steps) {
  let chain = [];
  for (const step of steps) {
    if (typeof step === 'object' && step.type !== undefined) {
      x('xdotool', ...chain, 'type', step.type);
      chain = [];
    } else {
      chain.push(step);
    }
  }
  if (chain.length) x('xdotool', ...chain);
}
const type = (text) => ({ type: text });

// A child host with its editor open; lines it prints are awaited with `next`. A host still running
// when its test ends is killed.
const running = new Set();
test.afterEach(() => {
  for (const child of running) child.kill('SIGKILL');
});
function host(modulePath, mode, image = IMAGE) {
  const child = spawn(process.execPath, [CHILD, modulePath, image, mode], {
    stdio: [mode === 'interactive' ? 'pipe' : 'ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiters = [];
  let buffer = '';
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let i;
    while ((i = buffer.indexOf('\n')) >= 0) {
      lines.push(buffer.slice(0, i));
      buffer = buffer.slice(i + 1);
      for (const w of waiters.splice(0)) w();
    }
  });
  running.add(child);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    running.delete(child);
    resolve({ code, signal });
  }));
  return {
    child,
    exited,
    send(line) { child.stdin.write(line + '\n'); },
    // The next line starting with `prefix` (30 s at most unless told).
    async next(prefix, seconds = 30) {
      const deadline = Date.now() + seconds * 1000;
      for (;;) {
        const i = lines.findIndex((l) => l.startsWith(prefix));
        if (i >= 0) return lines.splice(i, 1)[0].slice(prefix.length).trim();
        if (Date.now() > deadline) throw new Error(`no "${prefix}" line; got ${JSON.stringify(lines)}`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 200);
        });
      }
    },
  };
}

// The editor window once the server has shown it and given it the focus: X orders no requests
// of two clients, so the host saying it opened the editor does not mean the server has mapped it.
async function shown(h) {
  await h.next('ready');
  for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
    const focus = x('xdotool', 'getwindowfocus').trim();
    const viewable = x('xwininfo', '-root', '-children').split('\n')
      .filter((l) => /^\s+0x[0-9a-f]+ /.test(l))
      .map((l) => l.trim().split(' ')[0])
      .filter((id) => /Map State: IsViewable/.test(x('xwininfo', '-id', id)));
    const ours = viewable.find((id) => Number(id) === Number(focus));
    if (ours) return { id: ours, viewable };
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error('the editor window was not shown with the focus');
}

async function exitsBySelf(h) {
  const timeout = new Promise((resolve) => setTimeout(() => resolve('timeout'), 60000).unref());
  const end = await Promise.race([h.exited, timeout]);
  if (end === 'timeout') h.child.kill('SIGKILL');
  assert.deepStrictEqual(end, { code: 0, signal: null });
}

// Where the controls are: asked of main_test.node in the same set-up (one screen, same image).
let layoutCache = null;
async function layout() {
  if (layoutCache) return layoutCache;
  const h = host(MAIN_TEST, 'interactive');
  await shown(h);
  h.send('state');
  layoutCache = JSON.parse(await h.next('state'));
  h.send('close');
  await exitsBySelf(h);
  return layoutCache;
}

// X pixel of a point in the window (y-up): the window covers the main screen here.
function screenPixel(state, px, py) {
  const f = state.frame;
  return [Math.round(f.x + px), Math.round(SCREEN_HEIGHT - 1 - (f.y + py))];
}
function control(state, role) {
  const c = state.controls.find((k) => k.role === role);
  const t = state.toolbar;
  return screenPixel(state, t.x + c.x + c.width / 2, t.y + c.y + c.height / 2);
}
// X pixel of an image pixel (column, row from the top).
function imagePixel(state, col, row) {
  const d = state.canvas.displayRect;
  const k = d.width / state.canvas.pixelWidth;
  return screenPixel(state, d.x + col * k, d.y + d.height - row * k);
}
const click = ([px, py]) => ['mousemove', px, py, 'click', '1'];
function dragSteps(from, to) {
  const steps = ['mousemove', from[0], from[1], 'mousedown', '1'];
  for (let i = 1; i <= 4; i++) {
    steps.push('mousemove', Math.round(from[0] + ((to[0] - from[0]) * i) / 4),
      Math.round(from[1] + ((to[1] - from[1]) * i) / 4));
  }
  return [...steps, 'mouseup', '1'];
}

function decode(base64) {
  return PNG.sync.read(Buffer.from(base64, 'base64'));
}
function rgb(png, col, row) {
  const i = 4 * (row * png.width + col);
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
}
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
// Pixels of a region near a colour.
function count(png, [x0, y0, x1, y1], colour, tolerance = 40) {
  let n = 0;
  for (let row = y0; row < y1; row++) {
    for (let col = x0; col < x1; col++) if (near(rgb(png, col, row), colour, tolerance)) n++;
  }
  return n;
}

async function result(h) {
  const [action, image] = (await h.next('result')).split(' ');
  return { action, image: image === 'null' ? null : decode(image) };
}

test('a rectangle and a text in the picked colour come back as PNG after Done', async () => {
  const s = await layout();
  const h = host(MAIN, 'once');
  assert.strictEqual(await h.next('opened'), 'true');
  await shown(h);
  act(
    ...click(control(s, 'color3')), ...click(control(s, 'rectangle')),
    ...dragSteps(imagePixel(s, 60, 60), imagePixel(s, 200, 150)),
    ...click(control(s, 'text')), ...click(imagePixel(s, 250, 200)),
    type('Hi there'), ...click(control(s, 'done')));
  const { action, image } = await result(h);
  await exitsBySelf(h);
  assert.strictEqual(action, 'confirm');
  assert.deepStrictEqual([image.width, image.height], [400, 300]);
  // The rectangle's four sides are blue, its inside and the rest of the picture still grey.
  for (const [name, region] of Object.entries({
    left: [56, 80, 65, 130], right: [196, 80, 205, 130], top: [80, 56, 180, 65], bottom: [80, 146, 180, 155],
  })) {
    assert.ok(count(image, region, BLUE) >= 20, `${name} side`);
  }
  assert.strictEqual(count(image, [70, 70, 190, 140], GREY, 0), 120 * 70, 'inside');
  assert.strictEqual(count(image, [0, 0, 400, 50], GREY, 0), 400 * 50, 'above');
  // The text lies right of where it was placed, in the same blue.
  assert.ok(count(image, [245, 160, 400, 240], BLUE, 60) >= 30, 'text');
  assert.strictEqual(count(image, [0, 160, 240, 300], BLUE, 60), 0, 'nothing left of the text');
});

test('Cancel delivers cancel without an image', async () => {
  const s = await layout();
  const h = host(MAIN, 'once');
  await shown(h);
  act(...dragSteps(imagePixel(s, 10, 10), imagePixel(s, 300, 200)), ...click(control(s, 'cancel')));
  assert.deepStrictEqual(await result(h), { action: 'cancel', image: null });
  await exitsBySelf(h);
});

test('Escape drops the text being typed and leaves crop mode', async () => {
  const s = await layout();
  const h = host(MAIN, 'once');
  await shown(h);
  act(
    ...click(control(s, 'text')), ...click(imagePixel(s, 100, 100)), type('gone'),
    'key', 'Escape',
    // A stroke (the press gives the canvas the keyboard), then crop and Escape: the drag that
    // follows is the pen's again, not a crop.
    ...click(control(s, 'pen')), ...dragSteps(imagePixel(s, 50, 200), imagePixel(s, 350, 200)),
    ...click(control(s, 'crop')), 'key', 'Escape',
    ...dragSteps(imagePixel(s, 50, 250), imagePixel(s, 350, 250)),
    ...click(control(s, 'done')));
  const { action, image } = await result(h);
  await exitsBySelf(h);
  assert.strictEqual(action, 'confirm');
  assert.deepStrictEqual([image.width, image.height], [400, 300]);
  assert.ok(count(image, [60, 195, 340, 206], RED) >= 200, 'the first stroke');
  assert.ok(count(image, [60, 245, 340, 256], RED) >= 200, 'the stroke after crop and Escape');
  assert.strictEqual(count(image, [0, 0, 400, 180], GREY, 0), 400 * 180, 'no text');
});

test('with the pointer on the second of two monitors the window covers that monitor', async () => {
  x('xrandr', '--setmonitor', 'M1', '640/169x800/211+0+0', 'screen');
  x('xrandr', '--setmonitor', 'M2', '640/169x800/211+640+0', 'none');
  try {
    x('xdotool', 'mousemove', '900', '400');
    const h = host(MAIN, 'interactive');
    const { id, viewable } = await shown(h);
    assert.deepStrictEqual(viewable, [id]);
    const info = x('xwininfo', '-id', id);
    assert.match(info, /Absolute upper-left X:\s+640\n/);
    assert.match(info, /Absolute upper-left Y:\s+0\n/);
    assert.match(info, /Width: 640\n/);
    assert.match(info, /Height: 800\n/);
    assert.match(info, /Override Redirect State: yes/);
    h.send('close');
    await exitsBySelf(h);
  } finally {
    x('xrandr', '--delmonitor', 'M1');
    x('xrandr', '--delmonitor', 'M2');
  }
});

test('the screen shows what the headless renderer draws', async () => {
  const s = await layout();
  const h = host(MAIN_TEST, 'interactive');
  await shown(h);
  act(...dragSteps(imagePixel(s, 20, 20), imagePixel(s, 380, 280)),
    ...click(control(s, 'ellipse')), ...dragSteps(imagePixel(s, 100, 100), imagePixel(s, 300, 200)),
    ...click(control(s, 'text')), ...click(imagePixel(s, 150, 40)), type('Screen'));
  h.send('wait 2 1');
  await h.next('waited');
  const headlessPath = path.join(dir, 'headless.png');
  h.send(`render ${headlessPath}`);
  await h.next('rendered');
  const headless = PNG.sync.read(fs.readFileSync(headlessPath));
  // The window's last paint reaches the screen shortly after the changes: shoot until it matches.
  const shotPath = path.join(dir, 'screen.png');
  let differing = Infinity;
  for (const deadline = Date.now() + 30000; differing > 0 && Date.now() < deadline;) {
    x(SCREENSHOT, shotPath);
    const shot = PNG.sync.read(fs.readFileSync(shotPath));
    assert.deepStrictEqual([shot.width, shot.height], [headless.width, headless.height]);
    differing = 0;
    for (let i = 0; i < shot.width * shot.height; i++) {
      // Without a compositor the screen shows the window's premultiplied colours.
      const a = headless.data[4 * i + 3] / 255;
      for (let c = 0; c < 3; c++) {
        if (Math.abs(shot.data[4 * i + c] - headless.data[4 * i + c] * a) > 2) { differing++; break; }
      }
    }
  }
  fs.copyFileSync(shotPath, path.join(process.env.EDITOR_TEST_OUTPUT_DIR || dir, 'x11_editor_screen.png'));
  fs.copyFileSync(headlessPath, path.join(process.env.EDITOR_TEST_OUTPUT_DIR || dir, 'x11_editor_headless.png'));
  assert.strictEqual(differing, 0);
  h.send('close');
  await exitsBySelf(h);
});

// An input tool types characters missing from the layout by mapping a spare key to each for a
// moment. On a display of twice the density every key press repaints a large screenshot scaled
// down, slower than the tool keeps a key mapped, and the presses still give their characters.
test('characters typed through a momentary key mapping reach the text field at scale 2', async () => {
  const photo = path.join(dir, 'noise.png');
  {
    const png = new PNG({ width: 2560, height: 1600 });
    let seed = 1;
    for (let i = 0; i < png.data.length; i++) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      png.data[i] = i % 4 === 3 ? 255 : seed >> 23;
    }
    fs.writeFileSync(photo, PNG.sync.write(png));
  }
  x('xprop', '-root', '-f', 'RESOURCE_MANAGER', '8s', '-set', 'RESOURCE_MANAGER', 'Xft.dpi:\t192\n');
  try {
    const h = host(MAIN_TEST, 'interactive', photo);
    await shown(h);
    h.send('state');
    const s = JSON.parse(await h.next('state'));
    assert.strictEqual(s.canvas.backingScale, 2);
    // X pixel of a point in the window, two pixels per point.
    const at = (px, py) => [Math.round(2 * (s.frame.x + px)),
      Math.round(SCREEN_HEIGHT - 1 - 2 * (s.frame.y + py))];
    const t = s.toolbar;
    const c = s.controls.find((k) => k.role === 'text');
    const d = s.canvas.displayRect;
    act(...click(at(t.x + c.x + c.width / 2, t.y + c.y + c.height / 2)),
      ...click(at(d.x + 20, d.y + d.height / 2)));
    let expected = '';
    // The tool keeps each key mapped for 25 ms, time enough on a loaded machine to read the
    // mapping, less than a repaint takes.
    for (const text of ['✓€', 'a✓b€c', 'ĳ→ß✓']) {
      x('xdotool', 'type', '--delay', '50', text);
      expected += text;
    }
    let typed = null;
    for (const deadline = Date.now() + 30000; typed !== expected && Date.now() < deadline;) {
      h.send('state');
      typed = JSON.parse(await h.next('state')).canvas.fieldText;
    }
    assert.strictEqual(typed, expected);
    h.send('close');
    await exitsBySelf(h);
  } finally {
    x('xprop', '-root', '-remove', 'RESOURCE_MANAGER');
  }
});

test('a hundred opens leak no X window or descriptor, and the host exits after close', async () => {
  const windows = () => x('xwininfo', '-root', '-children').split('\n').filter((l) => /^\s+0x/.test(l)).length;
  const before = windows();
  const h = host(MAIN, 'interactive');
  await h.next('ready');
  h.send('reopen 100');
  const [fdsBefore, fdsAfter] = (await h.next('fds', 300)).split(' ').map(Number);
  assert.strictEqual(fdsAfter, fdsBefore);
  assert.strictEqual(windows(), before + 1);  // the one editor window, hidden
  h.send('close');
  await exitsBySelf(h);
  assert.strictEqual(windows(), before);
});
