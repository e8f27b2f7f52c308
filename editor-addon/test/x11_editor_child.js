// The host side of the tests on a real display: loads a module (argv[2]) and opens an image
// (argv[3]) in its editor. It prints "ready" once the window is on screen and "result ACTION
// BASE64|null" for each result. Mode "once" (argv[4]) closes the editor after the first result and
// then has nothing left to keep it alive; mode "interactive" also takes commands on standard input:
//   close               close the editor and stop reading commands
//   state               print "state JSON" (the test driver's view of the module)
//   render PATH         print "rendered" after the headless render of the window went to PATH
//   wait SHAPES TEXT    print "waited" once the canvas has SHAPES shapes and a text field (1) or not
//   reopen N            N more open/close pairs, one per turn of the loop; print "fds BEFORE AFTER"
'use strict';
const fs = require('node:fs');
const readline = require('node:readline');

const [modulePath, imagePath, mode] = process.argv.slice(2);
const editor = require(modulePath);
let rl = null;

function onResult(action, image) {
  console.log(`result ${action} ${image ? image.toString('base64') : 'null'}`);
  if (mode === 'once') editor.close();
}

function openEditor() {
  return editor.open(imagePath, onResult);
}

function waitFor(condition, done, deadline = Date.now() + 30000) {
  if (condition() || Date.now() > deadline) return done();
  setImmediate(() => waitFor(condition, done, deadline));
}

function reopen(n, done) {
  if (n === 0) return done();
  openEditor();
  // The next pair comes a turn later, after the window system has shown the window.
  setImmediate(() => {
    editor.close();
    setImmediate(() => reopen(n - 1, done));
  });
}

const fdCount = () => fs.readdirSync('/proc/self/fd').length;

function command(line) {
  const [name, ...args] = line.trim().split(' ');
  if (name === 'close') {
    editor.close();
    rl.close();
    process.stdin.destroy();
  } else if (name === 'state') {
    console.log(`state ${JSON.stringify(editor.driver.state())}`);
  } else if (name === 'render') {
    editor.driver.render(args[0]);
    console.log('rendered');
  } else if (name === 'wait') {
    const shapes = Number(args[0]);
    const text = args[1] === '1';
    waitFor(() => {
      const c = editor.driver.state().canvas;
      return c.shapes === shapes && c.editingText === text;
    }, () => console.log('waited'));
  } else if (name === 'reopen') {
    const before = fdCount();
    reopen(Number(args[0]), () => console.log(`fds ${before} ${fdCount()}`));
  }
}

console.log(`opened ${openEditor()}`);
// Checked after the window system's turn: the window is mapped, painted and has the focus.
setImmediate(() => console.log('ready'));
if (mode === 'interactive') {
  rl = readline.createInterface({ input: process.stdin });
  rl.on('line', command);
}
