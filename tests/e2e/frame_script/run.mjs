// Drives Debian's chromium through the frame-script scenarios and prints what it saw as
// one JSON object: scenario name -> observations (or {error}). The assertions live in
// test_frame_script.py; this file only acts and records.
//
// Environment: ORIGIN_A (the host page's origin), ORIGIN_B (the embedded app's origin),
// FRAME_SCRIPT (path of the script under test), UI_ORIGIN (the start pages, served as
// they are), CHROMIUM (the browser, /usr/bin/chromium by default), SCENARIOS (names,
// comma-separated; all by default).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const A = process.env.ORIGIN_A;
const B = process.env.ORIGIN_B;
const UI = process.env.UI_ORIGIN;
const frameScript = fs.readFileSync(process.env.FRAME_SCRIPT, 'utf8');

const CHILD = `${B}/child.html?other=${encodeURIComponent(A)}`;
const HOST = `${A}/host.html?child=${encodeURIComponent(CHILD)}`;
const GESTURES = { edgeZonePx: 30, directionLockPx: 8, longPressMs: 2000, tapSuppressMs: 1500 };

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zephrin-chromium-'));

async function launch(options) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // The pages are addressed by loopback IP; any name the browser looks up on its
      // own is answered "not found" without a name server.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-domain-reliability',
      '--disable-client-side-phishing-detection',
      '--disable-default-apps',
      '--no-pings',
      '--no-first-run',
      '--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication,NetworkTimeServiceQuerying,CertificateTransparencyComponentUpdater,DnsOverHttps',
    ],
    viewport: { width: 800, height: 700 },
    acceptDownloads: true,
    ...options,
  });
}

const settle = (page, ms = 300) => page.waitForTimeout(ms);

class Session {
  constructor(context) {
    this.context = context;
    this.popups = [];
    this.ownPages = new Set();
    context.on('page', (page) => this.popups.push(page));
  }

  async openHost() {
    const page = await this.context.newPage();
    this.ownPages.add(page);
    this.popups = [];
    await page.goto(HOST, { waitUntil: 'load' });
    const frame = await (await page.$('#frame')).contentFrame();
    await frame.waitForLoadState('load');
    await settle(page, 200);
    this.page = page;
    this.frame = frame;
    return { page, frame };
  }

  // Messages of the child page itself (not of the frame's first, empty document).
  async received(type) {
    return this.page.evaluate(
      ({ wanted, origin }) => window.received.filter((m) => m.origin === origin && (!wanted || m.type === wanted)),
      { wanted: type, origin: B },
    );
  }

  async openedUrls() {
    return (await this.received('embedded-links:open')).map((m) => m.url);
  }

  async phases() {
    return (await this.received('embedded-navigation:pointer')).map((m) => m.phase);
  }

  async send(message) {
    await this.page.evaluate((m) => window.sendToFrame(m), message);
    await settle(this.page, 150);
  }

  // With `expected`, waits a while for a new window that has not shown up yet.
  async popupUrls({ expected = false } = {}) {
    if (expected && !this.popups.some((page) => !this.ownPages.has(page))) {
      await this.context.waitForEvent('page', { timeout: 5000 }).catch(() => {});
    }
    const urls = [];
    for (const popup of this.popups) {
      if (this.ownPages.has(popup)) {
        continue;
      }
      await popup.waitForLoadState('load', { timeout: 3000 }).catch(() => {});
      urls.push(popup.url());
    }
    return urls;
  }

  async clickAndSettle(selector, options) {
    await this.frame.click(selector, options);
    await settle(this.page);
  }

  // One finger along `points` (frame coordinates), through the DevTools protocol so
  // the page sees trusted touch events.
  async swipe(points, { secondFinger = false } = {}) {
    const box = await (await this.page.$('#frame')).boundingBox();
    const cdp = await this.context.newCDPSession(this.page);
    const at = (p, id = 1) => ({ x: box.x + p[0], y: box.y + p[1], id });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [at(points[0])] });
    for (const point of points.slice(1)) {
      await settle(this.page, 20);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [at(point)] });
    }
    if (secondFinger) {
      const last = points[points.length - 1];
      await cdp.send('Input.dispatchTouchEvent', {
        type: 'touchStart',
        touchPoints: [at(last), at([last[0] + 100, last[1]], 2)],
      });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
    await settle(this.page, 200);
  }
}

const rightSwipe = [[5, 480], [15, 481], [30, 482], [60, 483], [90, 484]];

const scenarios = {
  async top_level(session) {
    const page = await session.context.newPage();
    await page.goto(`${B}/child.html?other=${encodeURIComponent(A)}`, { waitUntil: 'load' });
    await settle(page);
    const openIsNative = await page.evaluate(() => /\[native code\]/.test(Function.prototype.toString.call(window.open)));
    const greetingsHeard = await page.evaluate(() => window.selfMessages.slice());
    // Enabling itself changes nothing either: no listener is there to hear it.
    await page.evaluate(() => window.postMessage({ type: 'embedded-links:enable' }, '*'));
    await settle(page, 150);
    await page.click('#cross');
    await page.waitForURL(`${A}/landing.html`, { timeout: 5000 }).catch(() => {});
    return { openIsNative, greetingsHeard, urlAfterClick: page.url() };
  },

  async greetings(session) {
    await session.openHost();
    const before = (await session.received('embedded-links:hello')).length;
    await session.clickAndSettle('#same');
    await session.frame.waitForLoadState('load');
    await settle(session.page);
    const afterNavigation = (await session.received('embedded-links:hello')).length;
    return { greetings: before, afterNavigation };
  },

  async links_before_enable(session) {
    await session.openHost();
    await session.clickAndSettle('#cross');
    await session.frame.waitForURL(`${A}/landing.html`, { timeout: 5000 }).catch(() => {});
    const plain = { opened: await session.openedUrls(), frameUrl: session.frame.url() };

    await session.openHost();
    await session.clickAndSettle('#cross-blank');
    const blank = {
      opened: await session.openedUrls(),
      popups: await session.popupUrls({ expected: true }),
      frameUrl: session.frame.url(),
    };
    return { plain, blank };
  },

  async links_after_enable(session) {
    await session.openHost();
    await session.send({ type: 'embedded-links:enable' });
    await session.clickAndSettle('#cross');
    const cross = { opened: await session.openedUrls(), frameUrl: session.frame.url() };
    await session.clickAndSettle('#same');
    await session.frame.waitForURL(`${B}/landing.html`, { timeout: 5000 }).catch(() => {});
    const same = { opened: await session.openedUrls(), frameUrl: session.frame.url() };
    return { cross, same };
  },

  async targets(session) {
    await session.openHost();
    await session.send({ type: 'embedded-links:enable' });
    await session.clickAndSettle('#top');
    await session.clickAndSettle('#parent');
    const forwarded = await session.openedUrls();
    await session.clickAndSettle('#named-upper');
    const afterNamedUpper = await session.openedUrls();
    await session.clickAndSettle('#named');
    const inner = session.frame.childFrames()[0];
    await inner.waitForURL(`${B}/landing.html`, { timeout: 5000 }).catch(() => {});
    return {
      forwarded,
      afterNamedUpper,
      afterNamed: await session.openedUrls(),
      innerUrl: inner.url(),
      frameUrl: session.frame.url(),
      pageUrl: session.page.url(),
    };
  },

  async modifiers(session) {
    await session.openHost();
    await session.send({ type: 'embedded-links:enable' });
    await session.clickAndSettle('#same', { modifiers: ['Control'] });
    await session.clickAndSettle('#same', { button: 'middle' });
    const withModifiers = await session.openedUrls();
    await session.clickAndSettle('#download');
    return {
      withModifiers,
      afterDownloadLink: await session.openedUrls(),
      popups: await session.popupUrls(),
      frameUrl: session.frame.url(),
    };
  },

  async protocols(session) {
    await session.openHost();
    await session.send({ type: 'embedded-links:enable' });
    await session.clickAndSettle('#mailto');
    await session.clickAndSettle('#script');
    await session.clickAndSettle('#file');
    await session.clickAndSettle('#credentials');
    return { opened: await session.openedUrls() };
  },

  async button_focus(session) {
    await session.openHost();
    const press = async (selector) => {
      await session.frame.evaluate(() => {
        window.pressPrevented = [];
        document.activeElement.blur();
      });
      await session.frame.locator(selector).hover({ force: true });
      await session.page.mouse.down();
      const seen = await session.frame.evaluate((s) => ({
        prevented: window.pressPrevented.length ? window.pressPrevented[0] : 'not seen',
        focused: document.activeElement === document.querySelector(s),
      }), selector);
      await session.page.mouse.up();
      await settle(session.page, 100);
      return seen;
    };
    const beforeEnable = await press('#menu-item');
    await session.send({ type: 'embedded-links:enable' });
    const enabled = await press('#menu-item');
    const draggableButton = await press('#dragged-item');
    await session.clickAndSettle('#placeholder');
    return { beforeEnable, enabled, draggableButton, openedByPlaceholder: await session.openedUrls() };
  },

  async blob_download(session) {
    await session.openHost();
    const [download] = await Promise.all([
      session.page.waitForEvent('download', { timeout: 5000 }),
      // From script, before any enabling: exports click their own links.
      session.frame.evaluate(() => document.getElementById('blob').click()),
    ]);
    await settle(session.page);
    return {
      name: download.suggestedFilename(),
      url: download.url(),
      popups: await session.popupUrls(),
      frameUrl: session.frame.url(),
    };
  },

  async window_open(session) {
    await session.openHost();
    const [download, dataResult] = await Promise.all([
      session.page.waitForEvent('download', { timeout: 5000 }),
      session.frame.evaluate(() => window.open('data:text/plain,hello') === null),
    ]);
    const data = { returnedNull: dataResult, name: download.suggestedFilename() };

    // Asked by the parent, so no user activation of the frame is behind the call
    // (an evaluate from the driver counts as a user gesture).
    const openWithoutGesture = async () => {
      await session.send({ type: 'test:open', url: `${A}/landing.html` });
      await settle(session.page);
      return {
        returnedWindow: await session.frame.evaluate(() => window.openResult !== null && window.openResult !== 'not called'),
        opened: await session.openedUrls(),
        popups: await session.popupUrls({ expected: true }),
      };
    };
    await session.openHost();
    const beforeEnable = await openWithoutGesture();
    await session.openHost();
    await session.send({ type: 'embedded-links:enable' });
    const withoutGesture = await openWithoutGesture();

    await session.openHost();
    await session.send({ type: 'embedded-links:enable' });
    await session.clickAndSettle('#opener');
    const inGesture = {
      returnedNull: await session.frame.evaluate(() => window.openResult === null),
      opened: await session.openedUrls(),
      popups: await session.popupUrls(),
    };
    return { data, beforeEnable, withoutGesture, inGesture };
  },

  async swipe_right(session) {
    await session.openHost();
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES });
    await session.swipe(rightSwipe);
    const phases = await session.phases();
    const pointers = await session.received('embedded-navigation:pointer');
    // The click right after the release is swallowed; one after the suppression is not.
    await session.frame.click('#swipe');
    const clicksRightAfter = await session.frame.evaluate(() => window.clicks);
    await settle(session.page, GESTURES.tapSuppressMs + 200);
    await session.frame.click('#swipe');
    const clicksLater = await session.frame.evaluate(() => window.clicks);
    return { phases, first: pointers[0], last: pointers[pointers.length - 1], clicksRightAfter, clicksLater };
  },

  async swipe_cancelled(session) {
    await session.openHost();
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES });
    await session.swipe([[20, 480], [16, 480], [12, 480], [8, 480], [4, 480]]);
    const leftward = await session.phases();

    await session.openHost();
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES });
    await session.swipe([[10, 480], [14, 490], [18, 500]]);
    const steep = await session.phases();

    await session.openHost();
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES });
    await session.swipe([[5, 480], [15, 480]], { secondFinger: true });
    const secondFinger = await session.phases();

    await session.openHost();
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES });
    await session.send({ type: 'embedded-navigation:disable' });
    await session.swipe(rightSwipe);
    const disabled = await session.phases();
    return { leftward, steep, secondFinger, disabled };
  },

  async long_press_zero(session) {
    await session.openHost();
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES, longPressMs: 0 });
    await session.swipe(rightSwipe);
    const ignored = await session.phases();

    await session.openHost();
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES });
    await session.send({ type: 'embedded-navigation:enable', ...GESTURES, longPressMs: 0 });
    await session.swipe(rightSwipe);
    const earlierKept = await session.phases();
    return { ignored, earlierKept };
  },

  async start_page(session) {
    // The start page with a stand-in for the native side: it records every call and
    // answers the identity commands.
    const page = await session.context.newPage();
    await page.addInitScript(() => {
      window.__posted = [];
      window.webkit = {
        messageHandlers: {
          zephrin: {
            postMessage(text) {
              const call = JSON.parse(text);
              window.__posted.push(call);
              const answers = { 'plugin:app|name': 'Zephrin', 'plugin:app|version': '4.3.51', 'plugin:event|emit': null };
              setTimeout(() => {
                if (call.cmd in answers) {
                  window.__zephrin_receive({ id: call.id, ok: answers[call.cmd] });
                } else {
                  window.__zephrin_receive(JSON.stringify({ id: call.id, err: 'Command ' + call.cmd + ' not found' }));
                }
              }, 5);
            },
          },
        },
      };
    });
    // The shell injects the bridge into its own top-level pages at document start; the
    // start page carries no tag for it.
    const bridgeSource = await (await fetch(`${UI}/bridge.js`)).text();
    await page.addInitScript(bridgeSource);
    await page.goto(`${UI}/index.html`, { waitUntil: 'load' });
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Ready', null, { timeout: 5000 }).catch(() => {});
    await settle(page, 200);
    const shown = await page.evaluate(() => ({
      name: document.getElementById('product-name').textContent,
      version: document.getElementById('product-version').textContent,
      title: document.title,
    }));
    const bridge = await page.evaluate(async () => {
      const seen = [];
      const unlisten = window.zephrin.listen('tick', (event) => seen.push(event));
      window.__zephrin_receive({ event: 'tick', payload: 1 });
      unlisten();
      window.__zephrin_receive({ event: 'tick', payload: 2 });
      const channel = new window.zephrin.Channel();
      const channelMessages = [];
      channel.onmessage = (payload) => channelMessages.push(payload);
      window.__zephrin_receive({ channel: channel.id, payload: 'part' });
      let rejection = null;
      try {
        await window.zephrin.invoke('missing_command', { channel });
      } catch (error) {
        rejection = error;
      }
      return { seen, channelMessages, rejection, lastCall: window.__posted[window.__posted.length - 1] };
    });
    const posted = await page.evaluate(() => window.__posted.slice(0, 3));
    return { shown, posted, bridge };
  },
};

const wanted = process.env.SCENARIOS ? process.env.SCENARIOS.split(',') : Object.keys(scenarios);
const results = {};
let context;
try {
  context = await launch({ hasTouch: true });
  await context.addInitScript({ content: frameScript });
  for (const name of wanted) {
    const session = new Session(context);
    try {
      results[name] = await scenarios[name](session);
    } catch (error) {
      results[name] = { error: String(error && error.stack ? error.stack : error) };
    }
    for (const page of context.pages()) {
      await page.close().catch(() => {});
    }
  }
} catch (error) {
  results.__launch = { error: String(error && error.stack ? error.stack : error) };
} finally {
  if (context) {
    await context.close().catch(() => {});
  }
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(results) + '\n');
