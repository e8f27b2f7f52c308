// The editor window and its toolbar: the panel, the controls' places, highlights, crop state,
// colours, the screen under the pointer, and the rendered window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { decodePNG, gradient, near, scenarios } from './harness.mjs';

const kHighlight = [1, 1, 1, 0.22];
const kClear = [0, 0, 0, 0];
const kPalette = [
  [0.898, 0.224, 0.208, 1], [0.992, 0.847, 0.208, 1], [0.263, 0.627, 0.278, 1],
  [0.118, 0.533, 0.898, 1], [0.129, 0.129, 0.129, 1], [1, 1, 1, 1],
];
const kTools = ['pen', 'rectangle', 'ellipse', 'line', 'arrow', 'text', 'mosaic'];
const kGlyphs = ['\u270E', '\u25AD', '\u25EF', '\u2571', '\u2197', 'T', '\u25A6', '\u2317', '\u21B6', '\u21B7',
  '\u232B'];

const control = (s, role) => s.controls.find((c) => c.role === role);
const highlighted = (s) =>
  s.controls.filter((c) => !c.role.startsWith('color') && near(c.background, kHighlight, 1e-9)).map((c) => c.role);

scenarios(import.meta.url, {
  'the panel covers the screen under the pointer as a borderless floating panel'({ m, d, image }) {
    assert.equal(m.open(image(), () => {}), true);
    const s = d.state();
    const expected = {
      visible: true, key: true, front: true, styleMask: 0x80, buffered: true, deferred: false,
      // Turning floating on after the status level moves the panel to the floating level.
      level: 3, floating: true, opaque: false, backgroundColor: kClear, hasShadow: false,
      hidesOnDeactivate: false, collectionBehavior: 273, canBecomeKey: true, canBecomeMain: false,
      frame: { x: 0, y: 0, width: 1440, height: 900 },
    };
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(s[k], v, k);
    assert.deepEqual([s.canvas.x, s.canvas.y, s.canvas.width, s.canvas.height], [0, 0, 1440, 900]);
    assert.equal(s.canvas.backingScale, 2);
    m.close();
  },

  'the toolbar holds its controls in place, each centred on the mid-height'({ m, d, image }) {
    assert.equal(m.open(image(), () => {}), true);
    const s = d.state();
    const wC = control(s, 'cancel').width;
    const wD = control(s, 'done').width;
    const glyph = { y: 7, width: 34, height: 34, fontSize: 15, fontWeight: 1, titleColor: [1, 1, 1, 1],
      cornerRadius: 6, borderWidth: 0 };
    const expected = [
      ...kTools.map((role, i) => ({ role, x: 12 + 36 * i, tag: i, title: kGlyphs[i], ...glyph })),
      { role: 'crop', x: 272, title: kGlyphs[7], ...glyph },
      { role: 'undo', x: 314, title: kGlyphs[8], ...glyph },
      { role: 'redo', x: 350, title: kGlyphs[9], ...glyph },
      { role: 'clear', x: 386, title: kGlyphs[10], ...glyph },
      ...kPalette.map((colour, i) => ({ role: `color${i}`, x: 430 + 26 * i, y: 14, width: 20, height: 20, tag: i,
        title: '', background: colour, cornerRadius: 10, borderWidth: 1, borderColor: [1, 1, 1, 0.35] })),
      { role: 'cancel', x: 594, y: 9, height: 30, title: 'Cancel', fontSize: 13, fontWeight: 2,
        titleColor: [1, 1, 1, 1], background: [1, 1, 1, 0.14], cornerRadius: 8 },
      { role: 'done', x: 598 + wC, y: 9, height: 30, title: 'Done', fontSize: 13, fontWeight: 2,
        titleColor: [0, 0, 0, 1], background: [1, 1, 1, 1], cornerRadius: 8 },
    ];
    assert.deepEqual(s.controls.map((c) => c.role), expected.map((e) => e.role));
    for (const e of expected) {
      const c = control(s, e.role);
      for (const [k, v] of Object.entries(e)) assert.deepEqual(c[k], v, `${e.role}.${k}`);
      assert.equal(c.y + c.height / 2, 24, `${e.role} centred`);
      assert.equal(c.bordered, false, e.role);
      assert.equal(c.buttonType, 5, e.role);
      assert.equal(c.layerBacked, true, e.role);
      assert.equal(c.hasAction, true, e.role);
      if (e.title) assert.equal(c.centred, true, e.role);
    }
    for (const w of [wC, wD]) assert.ok(Number.isInteger(w) && w >= 58, `text button width ${w}`);
    assert.deepEqual(
      [s.toolbar.x, s.toolbar.y, s.toolbar.width, s.toolbar.height],
      [(1440 - (610 + wC + wD)) * 0.5, 28, 610 + wC + wD, 48]);
    assert.deepEqual(s.toolbar.background, [0.11, 0.11, 0.12, 0.96]);
    assert.equal(s.toolbar.cornerRadius, 12);
    m.close();
  },

  'text buttons are 58 wide at least and otherwise their title rounded up plus 32'({ m, d, image }) {
    // A short title gets the minimum; long titles grow the toolbar, which may overhang a narrow
    // screen on both sides equally.
    d.setScreens([{ x: 0, y: 0, width: 700, height: 900, scale: 1 }]);
    assert.equal(m.open(image(), () => {}, { cancel: 'X', done: 'Y' }), true);
    let s = d.state();
    assert.equal(control(s, 'cancel').width, 58);
    assert.equal(control(s, 'done').width, 58);
    assert.equal(s.toolbar.width, 726);
    assert.equal(s.toolbar.x, -13);
    const long = 'Send the annotated picture';
    assert.equal(m.open(image(), () => {}, { done: long, cancel: long + ' not' }), true);
    s = d.state();
    const wD = control(s, 'done').width;
    const wC = control(s, 'cancel').width;
    assert.ok(Number.isInteger(wD) && wD > 58 + 100, `done ${wD}`);
    assert.ok(wC > wD, `cancel ${wC}, done ${wD}`);
    assert.equal(s.toolbar.width, 610 + wC + wD);
    assert.equal(s.toolbar.x + s.toolbar.width / 2, 350);
    m.close();
  },

  'highlights follow the tools and the crop toggle'({ m, d, image }) {
    assert.equal(m.open(image(), () => {}), true);
    const canvasClick = () => d.drag(700, 700, 700, 700, 0);
    // steps, then the highlighted buttons, the canvas's tool and its crop mode.
    const cases = [
      [[], ['pen'], 0, false],
      [['rectangle'], ['rectangle'], 1, false],
      [['crop'], ['crop'], 0, true],
      [['rectangle', 'crop', 'ellipse'], ['ellipse'], 2, false],
      [['arrow', 'crop', 'crop'], ['arrow'], 4, false],
      // Escape reaches the canvas right after an open, before any click on it.
      [['line', 'crop', 'escape'], ['line'], 3, false],
      [['line', 'crop', canvasClick, 'escape'], ['line'], 3, false],
      [['line', 'crop', canvasClick, 'escape', 'crop'], ['crop'], 3, true],
      [['mosaic', 'color4', 'undo', 'redo', 'clear'], ['mosaic'], 6, false],
    ];
    for (const [steps, lit, tool, crop] of cases) {
      assert.equal(m.open(image(), () => {}), true);
      for (const step of steps) {
        if (typeof step === 'function') step();
        else if (step === 'escape') d.escape();
        else assert.equal(d.press(step), true, step);
      }
      const s = d.state();
      const label = steps.map((x) => (typeof x === 'function' ? 'click' : x)).join(', ') || 'open';
      assert.deepEqual(highlighted(s), lit, label);
      assert.equal(s.canvas.tool, tool, label);
      assert.equal(s.canvas.cropMode, crop, label);
      assert.equal(s.cropActive, crop, label);
      kPalette.forEach((c, i) => assert.deepEqual(control(s, `color${i}`).background, c, label));
    }
    m.close();
  },

  'an applied crop ends crop mode and the next press of crop starts a new one'({ m, d, image }) {
    assert.equal(m.open(image(), () => {}), true);
    d.press('ellipse');
    d.press('crop');
    d.drag(540, 380, 700, 500);
    let s = d.state();
    assert.equal(s.canvas.cropMode, false);
    assert.equal(s.cropActive, false);
    assert.deepEqual(highlighted(s), ['ellipse']);
    assert.equal(s.canvas.pixelWidth, 320, 'the picture was cropped');
    d.press('crop');
    s = d.state();
    assert.equal(s.canvas.cropMode, true);
    assert.deepEqual(highlighted(s), ['crop']);
    m.close();
  },

  'undo, redo, clear and the swatches act on the canvas; the colour outlives the visit'({ m, d, image }) {
    assert.equal(m.open(image(), () => {}), true);
    d.drag(560, 400, 600, 450);
    d.drag(560, 420, 620, 470);
    const shapes = () => d.state().canvas.shapes;
    assert.equal(shapes(), 2);
    d.press('undo');
    assert.equal(shapes(), 1);
    d.press('redo');
    assert.equal(shapes(), 2);
    d.press('clear');
    assert.equal(shapes(), 0);
    kPalette.forEach((c, i) => {
      d.press(`color${i}`);
      assert.deepEqual(d.state().canvas.color, c, `color${i}`);
    });
    d.press('color2');
    d.press('cancel');
    assert.equal(m.open(image(), () => {}), true);
    assert.deepEqual(d.state().canvas.color, kPalette[2]);
    m.close();
  },

  'the window opens on the screen under the pointer, with that screen\'s backing scale'({ m, d, image }) {
    const main = { x: 0, y: 0, width: 1440, height: 900, scale: 2 };
    const second = { x: 1440, y: -100, width: 1280, height: 800, scale: 1 };
    // pointer, then the frame and scale the window gets.
    const cases = [
      [[main, second], [2000, 300], second],
      [[main, second], [100, 100], main],
      [[main, second], [5000, 5000], main],
      [[second, main], [5000, 5000], second],
      [[], [100, 100], { x: 0, y: 0, width: 0, height: 0, scale: 1 }],
    ];
    for (const [screens, [x, y], expected] of cases) {
      d.setScreens(screens);
      d.setMouse(x, y);
      assert.equal(m.open(image(), () => {}), true);
      const s = d.state();
      const label = `pointer at ${x}, ${y}`;
      assert.deepEqual(s.frame, { x: expected.x, y: expected.y, width: expected.width, height: expected.height }, label);
      assert.equal(s.canvas.backingScale, expected.scale, label);
      assert.deepEqual([s.canvas.width, s.canvas.height], [expected.width, expected.height], label);
      assert.equal(s.toolbar.x, (expected.width - s.toolbar.width) * 0.5, label);
    }
    m.close();
  },

  'the rendered window shows the picture, the annotations and the toolbar'({ m, d, image, tmp }) {
    assert.equal(m.open(image(), () => {}), true);
    d.press('rectangle');
    d.drag(540, 380, 600, 440);
    const out = process.env.EDITOR_TEST_OUTPUT_DIR ?? tmp('');
    const file = path.join(out, 'editor_window.png');
    assert.equal(d.render(file), true);
    const pic = decodePNG(fs.readFileSync(file));
    const s = d.state();
    assert.deepEqual([pic.width, pic.height], [1440, 900]);
    const row = (yUp) => 900 - 1 - yUp;  // pixel rows run top-down
    // The picture: view (700, 500) is picture pixel (360, 226) (2 pixels per point).
    assert.ok(near(pic.at(700, row(500)), gradient(360, 226), 3), `picture ${pic.at(700, row(500))}`);
    // The rectangle's left edge.
    assert.ok(near(pic.at(540, row(410)), [229, 57, 53, 255], 3), `shape ${pic.at(540, row(410))}`);
    // Toolbar background (over the dimmed canvas) between two controls, a swatch's middle, and
    // Done's white corner.
    const tb = (x, y) => pic.at(Math.floor(s.toolbar.x + x), row(s.toolbar.y + y));
    assert.ok(near(tb(425, 24), [28, 28, 30, 250], 3), `toolbar ${tb(425, 24)}`);
    assert.ok(near(tb(466, 24), [253, 216, 53, 255], 3), `yellow swatch ${tb(466, 24)}`);
    const done = control(s, 'done');
    assert.ok(near(tb(done.x + 4, 24), [255, 255, 255, 255], 3), `done ${tb(done.x + 4, 24)}`);
    // Every glyph leaves white ink inside its button, and no two glyphs look alike.
    const inks = s.controls.slice(0, 11).map((c) => {
      const bits = [];
      for (let y = 2; y < 32; y++) {
        for (let x = 2; x < 32; x++) {
          const p = tb(c.x + x, c.y + y);
          bits.push(p[0] > 180 && p[1] > 180 && p[2] > 180 ? 1 : 0);
        }
      }
      return bits.join('');
    });
    inks.forEach((ink, i) => assert.ok(ink.includes('1'), `${s.controls[i].role} has no ink`));
    assert.equal(new Set(inks).size, inks.length, 'two glyphs render alike');
    m.close();
  },
});
