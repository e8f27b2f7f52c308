// Results on their way to the registered callback: what Done and Cancel deliver, when the
// callback runs, and how long the process stays alive for it.
import assert from 'node:assert/strict';

import { atExit, decodePNG, gradient, near, recorder, scenarios } from './harness.mjs';

const kRed = [229, 57, 53, 255];

scenarios(import.meta.url, {
  async 'Done delivers the annotated picture at its full pixel size'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    // A rectangle in view points; the picture shows at (520, 363), 400 x 250 points, 2 pixels each.
    d.press('rectangle');
    d.drag(540, 380, 600, 440);
    d.press('done');
    assert.equal(cb.results.length, 0, 'the callback runs later, not inside the click');
    await cb.next();
    const [r] = cb.results;
    assert.equal(r.action, 'confirm');
    assert.equal(r.self, undefined);
    assert.equal(r.extra, 0);
    assert.ok(Buffer.isBuffer(r.image));
    const pic = decodePNG(r.image);
    assert.equal(pic.width, 800);
    assert.equal(pic.height, 500);
    // The left edge at x = 540 points is pixel column 40; rows 346 to 466 (top-down).
    assert.ok(near(pic.at(40, 400), kRed), `edge ${pic.at(40, 400)}`);
    assert.ok(near(pic.at(100, 400), gradient(100, 400)), `inside ${pic.at(100, 400)}`);
    assert.ok(near(pic.at(40, 300), gradient(40, 300)), `above ${pic.at(40, 300)}`);
    assert.equal(d.state().visible, false);
    m.close();
  },

  async 'Done delivers a text still being typed'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    d.press('text');
    d.drag(540, 450, 540, 450, 0);
    d.type('WWWW');
    assert.equal(d.state().canvas.editingText, true);
    d.press('done');
    await cb.next();
    const pic = decodePNG(cb.results[0].image);
    let red = 0;
    for (let y = 300; y < 340; y++) {
      for (let x = 40; x < 160; x++) if (near(pic.at(x, y), kRed, 40)) red++;
    }
    assert.ok(red > 50, `only ${red} red pixels where the text lies`);
    m.close();
  },

  async 'Cancel, and Done with nothing to export, deliver cancel and null'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    d.drag(560, 400, 600, 450);
    d.press('cancel');
    await cb.next();
    assert.equal(d.state().visible, false);
    // A screen too low for the picture to show: nothing to export.
    d.setScreens([{ x: 0, y: 0, width: 1440, height: 150, scale: 2 }]);
    assert.equal(m.open(image(), cb), true);
    d.press('done');
    await cb.next();
    assert.deepEqual(cb.results.map((r) => [r.action, r.image]), [['cancel', null], ['cancel', null]]);
    m.close();
  },

  async 'a result queued just before close still reaches its callback'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    d.press('done');
    m.close();
    assert.equal(d.state().hasCallback, false);
    await cb.next();
    assert.equal(cb.results[0].action, 'confirm');
  },

  async 'a result queued before the next open still reaches the first callback'({ m, d, image }) {
    const first = recorder();
    const second = recorder();
    assert.equal(m.open(image(), first), true);
    d.press('cancel');
    assert.equal(m.open(image(), second), true);
    await first.next();
    m.close();
    atExit(() => assert.equal(second.results.length, 0));
  },

  async 'every result of one registration is delivered, empty bytes as null'({ m, d, image }) {
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    d.press('done');
    d.emit('confirm', Buffer.alloc(0));
    d.emit('confirm', Buffer.from([1, 2, 3]));
    d.emit('cancel', null);
    while (cb.results.length < 4) await cb.next();
    assert.equal(cb.results[0].action, 'confirm');
    assert.deepEqual(cb.results.slice(1).map((r) => [r.action, r.image]),
      [['confirm', null], ['confirm', Buffer.from([1, 2, 3])], ['cancel', null]]);
    m.close();
  },

  'a result without a registered callback is lost'({ m, d, image }) {
    d.emit('cancel', null);
    const cb = recorder();
    assert.equal(m.open(image(), cb), true);
    m.close();
    d.emit('confirm', Buffer.from([1]));
    atExit(() => assert.equal(cb.results.length, 0));
  },

  async 'the process stays alive while a callback is registered and ends by itself after close'({ m, image }) {
    assert.equal(m.open(image(), () => {}), true);
    // An unreferenced timer keeps nothing alive: it fires only because the callback does.
    await new Promise((resolve) => setTimeout(resolve, 50).unref());
    m.close();
    // Nothing else is pending: the process must now exit on its own (the parent checks).
  },
});
