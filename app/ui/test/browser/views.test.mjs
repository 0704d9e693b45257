// View behaviour with exact data: the page's commands are answered by an
// in-memory table (fixtures.mjs), so texts, keys and poll periods can be
// checked one by one. The end-to-end suite runs the same page on the real backend.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserPerFile, named, callsOf, shot } from './harness.mjs';
import { fakeApp } from './fixtures.mjs';

const browser = browserPerFile();

const open = (overrides, setup) => fakeApp(browser.current, overrides, setup);

test('header, tabs and the agents board', async () => {
  const { page, url, calls, close } = await open();
  await page.goto(url);
  await page.locator('.run').first().waitFor();

  assert.equal(await page.locator('.title').textContent(), 'quiltmark');
  assert.deepEqual(await page.locator('.tab').allTextContents(), ['agents', 'owed2', 'workspaces', 'settings']);
  assert.equal(await page.locator('[data-tab=owed]').getAttribute('title'), 'agents that finished and never got a reply from you');
  assert.equal(await page.getByText('+ grid').count(), 0, '+ grid only on the workspaces tab');

  assert.deepEqual(await page.locator('.board-head .pill').allTextContents(), ['1 never sent', '2 need you', '2 working']);
  const cards = page.locator('.run');
  assert.deepEqual(await cards.locator('.state').allTextContents(), ['Working', 'Editing', 'Needs you', 'Never sent']);
  assert.ok((await cards.nth(1).getAttribute('class')).includes('live'));
  assert.equal(await cards.nth(0).locator('.run-meta').textContent(), '1 of 4 tasks · write the testsEdit · 40s');
  assert.equal(await cards.nth(0).locator('.bar-fill').getAttribute('style'), 'width: 25%;');
  assert.equal(await cards.nth(2).locator('.age').textContent(), '1h 2m');
  assert.equal(await cards.nth(3).locator('.age').textContent(), '59s');
  assert.equal(await cards.nth(3).locator('.age').getAttribute('title'), 'waiting this long');
  assert.ok((await cards.nth(3).getAttribute('class')).includes('tint-orange'));

  // Agent text stays text.
  assert.equal(await page.locator('.asking').textContent(), 'Should I also migrate the old tables? <img src=x onerror=alert(1)>');
  assert.equal(await page.locator('.run img').count(), 0);

  // Task list toggles on a click; jump does not toggle.
  await cards.nth(0).click();
  assert.deepEqual(await cards.nth(0).locator('.tasks .pill').allTextContents(), ['Completed', 'In progress', 'Pending', 'Pending']);
  assert.equal(await cards.nth(0).locator('.tasks li').nth(3).locator('.content').textContent(), 'ship <b>it</b>');
  // One line per task: the page's own spacing must not leak into the list.
  const heights = await cards.nth(0).locator('.tasks li').evaluateAll((ls) => ls.map((l) => l.getBoundingClientRect().height));
  assert.ok(heights.every((h) => h < 30), `task rows are one line high: ${heights}`);
  assert.equal(await cards.nth(0).locator('.toggle').textContent(), 'HIDE TASKS ↑');
  const boardBefore = named(calls, 'attention_board').length;
  await cards.nth(0).getByText('jump').click();
  await page.waitForFunction(() => true);
  assert.equal(await cards.nth(0).locator('.toggle').textContent(), 'HIDE TASKS ↑');
  assert.deepEqual(named(calls, 'attention_goto').at(-1).args, { pane: '%1' });
  await page.waitForTimeout(50);
  assert.ok(named(calls, 'attention_board').length > boardBefore, 'a jump polls the board again');

  // Maps: pane colours and hover texts.
  const rects = page.locator('.map-pane');
  assert.deepEqual(await rects.evaluateAll((rs) => rs.map((r) => [r.getAttribute('fill'), r.getAttribute('opacity')])), [
    ['#8ab4ff', '0.95'], ['#8ab4ff', '0.95'], ['#262626', '0.55'], ['#e5c04a', '0.55'],
  ]);
  assert.equal(await rects.nth(3).locator('title').textContent(), '%4 · gemini · waiting');
  assert.equal(await page.locator('.map-name').getAttribute('title'), 'qm-api-a1b2');
  await shot(page, 'agents');
  await close();
});

test('a jump during a running board poll polls again after it, never alongside', async () => {
  let gate = null;
  let running = 0;
  let overlapped = false;
  const { page, url, calls, state, close, settle, stopClock, frame } = await open({
    attention_board: async () => {
      overlapped ||= running > 0;
      running++;
      try {
        if (gate) await gate.promise;
        return state.board;
      } finally {
        running--;
      }
    },
  });
  await stopClock();
  await page.goto(url);
  await frame();
  await page.locator('.run').first().waitFor();
  await settle();
  assert.equal(named(calls, 'attention_board').length, 1);
  gate = {};
  gate.promise = new Promise((r) => { gate.release = r; });
  await page.clock.runFor(3000);
  await callsOf(calls, 'attention_board', 2);
  // The clock stays put from here on, so no timer can poll: a board call
  // before the release could only be the jump's.
  const answered = page.waitForEvent('requestfinished', (r) => r.postData()?.includes('"attention_goto"'));
  await page.locator('.run').first().getByText('jump').click();
  await answered;
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  assert.equal(named(calls, 'attention_board').length, 2, 'no second board call while one runs');
  const release = gate.release;
  gate = null;
  release();
  await callsOf(calls, 'attention_board', 3);
  await settle();
  assert.equal(named(calls, 'attention_board').length, 3, 'one poll after the running one');
  assert.equal(overlapped, false, 'never two board calls at once');
  await close();
});

test('chime, presence and pin controls', async () => {
  const { page, url, calls, state, close } = await open({}, (s) => { s.device = 'usb-dac'; s.mute = 300; });
  await page.goto(url);
  const device = page.locator('select.chime-device');
  await device.waitFor();
  assert.deepEqual(await device.locator('option').allTextContents(), ['Sound settings · Speakers', 'Speakers', 'Headphones', 'usb-dac (not connected)']);
  assert.ok((await device.getAttribute('class')).includes('amber'));
  assert.match(await device.getAttribute('title'), /^the pinned device is not connected/);
  const before = named(calls, 'attention_devices').length;
  await device.selectOption('hp');
  await page.waitForFunction(() => !document.querySelector('select.chime-device').className.includes('amber'));
  assert.deepEqual((await callsOf(calls, 'attention_set_device', 1))[0].args, { uid: 'hp' });
  await callsOf(calls, 'attention_devices', before + 1);
  await device.dispatchEvent('mousedown');
  await callsOf(calls, 'attention_devices', before + 2);

  const presence = page.locator('.presence');
  assert.equal(await presence.textContent(), '🔕 silent 5m');
  await presence.click();
  await page.getByText('🔔 present').waitFor();
  assert.deepEqual(named(calls, 'attention_set_mute').at(-1).args, { minutes: 0 });
  await presence.click();
  await page.getByText('🔕 silent 60m').waitFor();
  assert.deepEqual(named(calls, 'attention_set_mute').at(-1).args, { minutes: 60 });
  assert.equal(state.mute, 3600);

  const pin = page.locator('select.pin-select');
  assert.deepEqual(await pin.locator('option').allTextContents(), ['Side by side: off', 'Pinned: api']);
  await pin.selectOption('qm-api-a1b2');
  await page.waitForFunction(() => document.querySelector('select.pin-select').className.includes('pinned'));
  assert.deepEqual(named(calls, 'pin_set').at(-1).args, { window: 'qm-api-a1b2' });
  await pin.selectOption('');
  await page.waitForFunction(() => !document.querySelector('select.pin-select').className.includes('pinned'));
  assert.equal(named(calls, 'pin_clear').length, 1);

  const slider = page.locator('.chime-volume input');
  assert.equal(await page.locator('.chime-volume .reading').textContent(), '40%');
  await slider.fill('0');
  assert.equal(await page.locator('.chime-volume .reading').textContent(), 'off');
  await page.waitForFunction(() => true);
  await close();
});

test('control failures show as hover text', async () => {
  const { page, url, close } = await open({
    attention_volume: () => { throw 'qm-attention.sh: volume: no sound system'; },
    attention_mute_remaining: () => { throw 'qm-attention.sh: mute: door closed'; },
    pin_set: () => { throw 'pin: window qm-api-a1b2 is gone'; },
  });
  await page.goto(url);
  const volume = page.locator('.chime-volume');
  await volume.waitFor();
  assert.equal(await volume.getAttribute('title'), 'qm-attention.sh: volume: no sound system');
  assert.equal(await volume.locator('.reading').textContent(), '—');
  assert.equal(await volume.locator('input').isDisabled(), true);
  const presence = page.locator('.presence');
  assert.equal(await presence.textContent(), '—');
  assert.equal(await presence.getAttribute('title'), 'qm-attention.sh: mute: door closed');
  const pin = page.locator('select.pin-select');
  await pin.selectOption('qm-api-a1b2');
  await page.waitForFunction(() => document.querySelector('select.pin-select').className.includes('amber'));
  assert.equal(await pin.getAttribute('title'), 'pin: window qm-api-a1b2 is gone');
  assert.equal(await pin.isDisabled(), false);
  await close();
});

test('poll periods follow the clock and stop when their tab is left', async () => {
  const { page, url, calls, close, settle, advance, stopClock, frame } = await open();
  await stopClock();
  await page.goto(url);
  await frame();
  await page.locator('.run').first().waitFor();
  await settle();
  const count = (cmd) => named(calls, cmd).length;
  const base = Object.fromEntries(['list_windows', 'attention_owed', 'attention_board', 'attention_mute_remaining',
    'pin_status', 'take_pending_launches', 'take_pending_creates', 'attention_volume', 'judge_status'].map((c) => [c, count(c)]));
  assert.equal(base.list_windows, 1);
  assert.equal(base.attention_board, 1);
  assert.equal(base.attention_volume, 1);
  assert.equal(base.judge_status, 0, 'the question check is read only on the owed tab');

  await advance(30000);
  const grew = (cmd) => count(cmd) - base[cmd];
  assert.equal(grew('list_windows'), 15);
  assert.equal(grew('take_pending_launches'), 15);
  assert.equal(grew('take_pending_creates'), 15);
  assert.equal(grew('attention_owed'), 10);
  assert.equal(grew('attention_board'), 10);
  assert.equal(grew('attention_mute_remaining'), 6);
  assert.equal(grew('pin_status'), 6);
  assert.equal(grew('attention_volume'), 0, 'volume is read once per showing');

  await page.click('[data-tab=owed]');
  await frame();
  await page.locator('.qcheck').waitFor();
  const board = count('attention_board');
  const mute = count('attention_mute_remaining');
  const owed = count('attention_owed');
  await advance(15000);
  assert.equal(count('attention_board'), board, 'board stops off its tab');
  assert.equal(count('attention_mute_remaining'), mute);
  assert.equal(count('attention_owed') - owed, 5, 'the owed list polls on every tab');
  assert.equal(count('judge_status'), 1);

  await page.click('[data-tab=agents]');
  await frame();
  await page.locator('.run').first().waitFor();
  await settle();
  assert.equal(count('attention_board'), board + 1, 'an immediate poll when shown again');
  assert.equal(count('attention_volume'), 2);
  await close();
});

test('the status line empties 2,500 ms after a message', async () => {
  const { page, url, close, stopClock, frame } = await open();
  await stopClock();
  await page.goto(url);
  await frame();
  await page.click('[data-tab=workspaces]');
  await page.locator('.ws-card').first().waitFor();
  await page.locator('.ws-card').nth(0).getByText('kill').click();
  await page.locator('.status').getByText('killed api').waitFor();
  await page.clock.runFor(2400);
  assert.equal(await page.locator('.status').textContent(), 'killed api');
  await page.clock.runFor(200);
  await page.waitForFunction(() => document.querySelector('.status').textContent === '');
  await close();
});

test('a tmux failure reads as a sentence, in full on hover, and stays while it is read', async () => {
  const full = 'tmux ["kill-pane", "-t", "=quiltmark:=qm-api-a1b2.3"] failed: can\'t find pane: 3\n';
  const { page, url, close, stopClock, frame } = await open({ drop_pane: () => { throw full; } });
  await stopClock();
  await page.goto(url);
  await frame();
  await page.click('[data-tab=workspaces]');
  await page.locator('.ws-card').first().waitFor();
  await page.keyboard.press('Control+k');
  const input = page.locator('.qo-input');
  await input.press('ArrowDown');
  await input.press('Enter');
  await input.fill('api');
  await input.press('Enter');
  await input.press('Enter');
  const status = page.locator('.status');
  await status.getByText("could not drop pane 3: tmux: can't find pane: 3").waitFor();
  assert.equal(await status.getAttribute('title'), `could not drop pane 3: ${full}`);
  await status.hover();
  await page.clock.runFor(10000);
  assert.equal(await status.textContent(), "could not drop pane 3: tmux: can't find pane: 3", 'kept under the pointer');
  await page.mouse.move(5, 500);
  await page.clock.runFor(2400);
  assert.equal(await status.textContent(), "could not drop pane 3: tmux: can't find pane: 3");
  await page.clock.runFor(200);
  await page.waitForFunction(() => document.querySelector('.status').textContent === '');
  await close();
});

test('owed board: groups, texts, replies and the question check', async () => {
  const { page, url, calls, state, close } = await open();
  await page.goto(url);
  await page.click('[data-tab=owed]');
  await page.locator('.owed-card').first().waitFor();
  assert.equal(await page.locator('[data-tab=owed] .badge').textContent(), '2');
  assert.deepEqual(await page.locator('.owed .board-head .pill').allTextContents(), ['2 need you', '1 just reporting']);
  const cards = page.locator('.owed-card');
  assert.deepEqual(await cards.locator('.owed-top .state').allTextContents(), [
    'Needs you · 1m · still in the queue', 'Needs you · 5s', 'Just reporting · 1h 2m']);
  assert.equal(await cards.nth(1).locator('.run-title').textContent(), '%11');
  assert.equal(await cards.nth(1).locator('.message').textContent(), 'No message captured. Go to the pane to read it.');
  assert.ok((await cards.nth(2).getAttribute('class')).includes('fyi'));
  assert.equal(await page.locator('.fyi-head').textContent(), 'Just reporting, nothing asked of you');

  const folded = cards.nth(2).locator('.message');
  assert.equal((await folded.textContent()).split('\n').length, 9);
  assert.ok((await folded.textContent()).startsWith('…\nstep 3 done'));
  await folded.click();
  assert.ok((await folded.textContent()).startsWith('step 1 done'));

  const send = cards.nth(0).getByText('Send', { exact: true });
  assert.equal(await send.isDisabled(), true);
  const box = cards.nth(0).locator('textarea');
  await box.fill('  yes, migrate them  ');
  await box.press('Control+Enter');
  await page.waitForFunction(() => document.querySelectorAll('.owed-card').length === 2);
  assert.deepEqual(state.replies, [{ pane: '%4', text: 'yes, migrate them' }]);
  assert.equal(named(calls, 'attention_reply').length, 1);

  // Question check: a key goes out once, is never shown, and the field empties.
  const q = page.locator('.qcheck');
  await q.locator('select').selectOption('anthropic');
  const key = q.locator('input[type=password]');
  await key.waitFor();
  assert.equal(await key.getAttribute('placeholder'), 'Your anthropic API key');
  assert.equal(await key.getAttribute('aria-label'), 'anthropic API key');
  assert.equal(await q.locator('.note').nth(1).textContent(), 'No key yet, so this computer decides on its own until you add one.');
  await key.fill('sk-secret-123');
  await key.press('Enter');
  await page.waitForFunction(() => document.querySelector('.qcheck input').placeholder.startsWith('Key set'));
  assert.deepEqual(named(calls, 'judge_set_key')[0].args, { backend: 'anthropic', key: 'sk-secret-123' });
  assert.equal(await key.inputValue(), '');
  assert.equal((await page.content()).includes('sk-secret-123'), false);
  await q.getByText('Remove key').click();
  await page.waitForFunction(() => document.querySelector('.qcheck input').placeholder.startsWith('Your'));
  await shot(page, 'owed');

  // Dismiss and go-to poll the owed list again; failures land in the box.
  state.owed = state.owed.slice(0, 1);
  await page.waitForFunction(() => document.querySelectorAll('.owed-card').length === 1);
  await close();
});

test('an owed action failure and a read failure show in the owed box', async () => {
  const { page, url, close } = await open({
    attention_owed_dismiss: () => { throw 'qm-attention.sh: dismiss failed'; },
  });
  await page.goto(url);
  await page.click('[data-tab=owed]');
  await page.locator('.owed-card').first().getByText('No reply needed').click();
  await page.locator('.errbox').getByText('qm-attention.sh: dismiss failed').waitFor();
  await close();

  const second = await open({ attention_owed: () => { throw 'qm attention door: exit 2'; } });
  await second.page.goto(second.url);
  await second.page.click('[data-tab=owed]');
  await second.page.locator('.errbox').getByText('could not read owed panes: qm attention door: exit 2').waitFor();
  assert.equal(await second.page.locator('.calm').count(), 0);
  await second.close();
});

test('the set-up state decides what the settings tab shows', async () => {
  const fresh = await open({}, (s) => { s.setup = { state: 'fresh', installed: null, bundled: '0.1.0', components: [] }; });
  await fresh.page.goto(fresh.url);
  await fresh.page.locator('.settings h2').getByText('Set up Quiltmark').waitFor();
  assert.equal(await fresh.page.locator('[data-tab=settings]').getAttribute('aria-selected'), 'true', 'shown once at start');
  assert.deepEqual(await fresh.page.locator('.steps li').allTextContents(), ['1. Requirements', '2. Changes', '3. Install']);
  await fresh.page.click('[data-tab=agents]');
  await fresh.page.click('[data-tab=settings]');
  await fresh.page.locator('.settings h2').getByText('Set up Quiltmark').waitFor();
  await fresh.close();

  const update = await open({}, (s) => { s.setup = { state: 'update', installed: null, bundled: '0.1.0', components: ['pill'] }; });
  await update.page.goto(update.url);
  await update.page.locator('.settings h2').getByText('Quiltmark was updated').waitFor();
  await update.close();

  const current = await open({}, (s) => { s.setup = { state: 'current', installed: '0.1.0', bundled: '0.1.0', components: ['pill', 'notify'] }; });
  await current.page.goto(current.url);
  await current.page.locator('.run').first().waitFor();
  assert.equal(await current.page.locator('[data-tab=agents]').getAttribute('aria-selected'), 'true');
  await current.page.click('[data-tab=settings]');
  assert.deepEqual(await current.page.locator('.settings p').allTextContents(), ['Set up by Quiltmark 0.1.0.', 'Options installed: pill, notify.']);
  await current.page.getByRole('button', { name: 'Review setup' }).click();
  await current.page.locator('.settings h2').getByText('Review setup').waitFor();
  await shot(current.page, 'settings');
  await current.close();
});
