// The JavaScript face: argument rules, titles, the callback's registration and the controller's
// replacement.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { atExit, recorder, scenarios } from './harness.mjs';

const kUsage = 'open(path, callback) requires (string, function)';

scenarios(import.meta.url, {
  'the production module exports exactly open and close'({ production }) {
    const p = production();
    assert.deepEqual(Object.keys(p).sort(), ['close', 'open']);
    assert.equal(typeof p.open, 'function');
    assert.equal(typeof p.close, 'function');
    assert.equal(p.close(), undefined);
  },

  async 'a usage error leaves the registered callback and the shown editor as they were'({ m, d, image }) {
    const first = recorder();
    assert.equal(m.open(image(), first), true);
    const shown = d.state();
    const bad = [
      [],
      [image()],
      [42, () => {}],
      [new String('x'), () => {}],
      [image(), 'not a function'],
      [image(), null],
      [null, () => {}],
    ];
    for (const args of bad) {
      assert.throws(() => m.open(...args), (e) => {
        assert.equal(e.constructor, Error);
        assert.equal(e.message, kUsage);
        assert.equal(e.code, undefined);
        return true;
      }, `open(${args.map(String).join(', ')})`);
    }
    const after = d.state();
    assert.equal(after.hasCallback, true);
    assert.equal(after.visible, true);
    assert.equal(after.canvas.pixelWidth, shown.canvas.pixelWidth);
    d.press('cancel');
    await first.next();
    assert.deepEqual(first.results.map((r) => [r.action, r.image]), [['cancel', null]]);
    m.close();
  },

  'options that are not objects are ignored, and empty or unchanged titles change nothing'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    // The picked colour marks the controller: a new one would start with red again.
    d.press('color3');
    const blue = d.state().canvas.color;
    for (const options of [null, 'done', 7, undefined, { cancel: '', done: '' }, { cancel: 'Cancel', done: 'Done' },
      { done: 5 }, { done: new String('Boxed') }, {}]) {
      assert.equal(m.open(image(), cb, options), true);
      const s = d.state();
      assert.deepEqual(s.canvas.color, blue, `options ${JSON.stringify(options)}`);
      assert.equal(s.cancelLabel, 'Cancel');
      assert.equal(s.doneLabel, 'Done');
    }
    m.close();
  },

  'functions, arrays and inherited properties count as options'({ m, d, image }) {
    const cases = [
      [Object.assign(() => {}, { done: 'Send' }), 'Cancel', 'Send'],
      [Object.assign([], { cancel: 'Back' }), 'Back', 'Send'],
      [Object.create({ cancel: 'Drop', done: 'Keep' }), 'Drop', 'Keep'],
    ];
    for (const [options, cancel, done] of cases) {
      assert.equal(m.open(image(), () => {}, options), true);
      const s = d.state();
      assert.equal(s.cancelLabel, cancel);
      assert.equal(s.doneLabel, done);
      const titles = Object.fromEntries(s.controls.map((c) => [c.role, c.title]));
      assert.equal(titles.cancel, cancel);
      assert.equal(titles.done, done);
    }
    m.close();
  },

  async 'an option that throws while read reaches the caller after open has run to its end'({ m, d, image }) {
    const cb = recorder();
    const options = { get cancel() { throw new Error('getter failed'); }, done: 'Send' };
    assert.throws(() => m.open(image(), cb, options), { message: 'getter failed' });
    const s = d.state();
    assert.equal(s.cancelLabel, 'Cancel');
    assert.equal(s.doneLabel, 'Done', 'an option read after the failure is left alone');
    assert.equal(s.visible, true);
    assert.equal(s.hasCallback, true);
    d.press('cancel');
    await cb.next();
    assert.equal(cb.results[0].action, 'cancel');
    m.close();
  },

  'a NUL character cuts a title'({ m, d, image }) {
    assert.equal(m.open(image(), () => {}, { done: 'Sen\0d', cancel: '\0Back' }), true);
    const s = d.state();
    assert.equal(s.doneLabel, 'Sen');
    assert.equal(s.cancelLabel, '');
    const cancel = s.controls.find((c) => c.role === 'cancel');
    assert.equal(cancel.title, '');
    assert.equal(cancel.width, 58);
    m.close();
  },

  async 'a new Done title while shown hides the old window and shows a new one with it'({ m, d, image }) {
    const first = recorder();
    assert.equal(m.open(image(), first), true);
    d.press('color3');
    d.drag(560, 400, 600, 450);
    const second = recorder();
    assert.equal(m.open(image('other.png', 600, 300), second, { done: 'Send' }), true);
    const s = d.state();
    assert.deepEqual(s.canvas.color, [0.898, 0.224, 0.208, 1], 'a new controller');
    assert.equal(s.visible, true);
    assert.equal(s.windowsOnScreen, 1, 'the old window is hidden');
    assert.equal(s.controls.find((c) => c.role === 'done').title, 'Send');
    assert.equal(s.canvas.pixelWidth, 600);
    assert.equal(s.canvas.shapes, 0);
    d.press('done');
    await second.next();
    assert.equal(second.results[0].action, 'confirm');
    m.close();
    atExit(() => assert.equal(first.results.length, 0));
  },

  async 'a second open while shown reuses the window, clears the annotations and silences the first callback'({ m, d, image }) {
    const first = recorder();
    assert.equal(m.open(image(), first), true);
    d.press('color3');
    d.drag(560, 400, 600, 450);
    assert.equal(d.state().canvas.shapes, 1);
    const blue = d.state().canvas.color;
    const second = recorder();
    assert.equal(m.open(image('other.png', 300, 200), second), true);
    const s = d.state();
    assert.deepEqual(s.canvas.color, blue, 'the same controller');
    assert.equal(s.windowsOnScreen, 1);
    assert.equal(s.visible, true);
    assert.equal(s.canvas.shapes, 0);
    assert.equal(s.canvas.pixelWidth, 300);
    d.press('cancel');
    await second.next();
    m.close();
    atExit(() => {
      assert.equal(first.results.length, 0);
      assert.equal(second.results.length, 1);
    });
  },

  'an open that fails returns false, releases its callback and leaves the shown window as it was'({ m, d, image, tmp }) {
    const first = recorder();
    assert.equal(m.open(image(), first), true);
    d.drag(560, 400, 600, 450);
    const shown = d.state();
    fs.writeFileSync(tmp('not-an-image.png'), 'plain text, not a picture');
    fs.mkdirSync(tmp('folder'));
    const truncated = fs.readFileSync(image()).subarray(0, 60);
    fs.writeFileSync(tmp('truncated.png'), truncated);
    const failing = recorder();
    // The last path ends at its NUL, which leaves a usable file.
    for (const p of ['', tmp('missing.png'), tmp('not-an-image.png'), tmp('folder'), tmp('truncated.png'),
      image() + '\0.txt']) {
      const usable = p.includes('\0');
      assert.equal(m.open(p, failing), usable, JSON.stringify(p));
      if (usable) continue;
      const s = d.state();
      assert.equal(s.hasCallback, false, 'no callback stays registered');
      assert.equal(s.visible, true);
      assert.equal(s.canvas.pixelWidth, 800);
      assert.equal(s.canvas.shapes, shown.canvas.shapes);
    }
    // After the last failure nobody is registered: Done hides the window and delivers nothing.
    assert.equal(m.open(tmp('missing.png'), failing), false);
    d.press('done');
    assert.equal(d.state().visible, false);
    atExit(() => {
      assert.equal(first.results.length, 0);
      assert.equal(failing.results.length, 0);
    });
  },

  'a new title with an unreadable path hides the window and leaves the new controller unbuilt'({ m, d, image, tmp }) {
    assert.equal(m.open(image(), () => {}), true);
    assert.equal(m.open(tmp('missing.png'), () => {}, { cancel: 'Back' }), false);
    const s = d.state();
    assert.equal(s.hasController, true);
    assert.equal(s.built, false, 'a new controller, not built yet');
    assert.equal(s.windowsOnScreen, 0);
    assert.equal(s.hasCallback, false);
    assert.equal(s.cancelLabel, 'Back');
  },

  'close without an editor returns undefined and changes nothing'({ m, d }) {
    assert.equal(m.close(), undefined);
    assert.equal(m.close(1, 2, 3), undefined);
    const s = d.state();
    assert.equal(s.hasController, undefined);
    assert.equal(s.hasCallback, false);
  },

  'close while shown hides the window and releases the callback without a result'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    assert.equal(m.close(), undefined);
    const s = d.state();
    assert.equal(s.visible, false);
    assert.equal(s.key, false);
    assert.equal(s.hasCallback, false);
    atExit(() => assert.equal(cb.results.length, 0));
  },

  async 'close after Done releases the callback that had its result'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    d.press('done');
    await cb.next();
    assert.equal(d.state().hasCallback, true, 'a delivered result does not end the registration');
    m.close();
    assert.equal(d.state().hasCallback, false);
    atExit(() => assert.equal(cb.results.length, 1));
  },
});
