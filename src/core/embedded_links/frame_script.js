// Frame script of the "embedded-links" plug-in.
//
// The shell injects this into every frame of every web view before the page's own
// scripts. In a top-level document it does nothing. In a child frame (an embedded app
// shown inside the interface's host page) it talks to the parent window only through
// window messages; the host page approves frames and decides what to do:
//
// - it greets the parent ("embedded-links:hello") and, once the parent answers with
//   "embedded-links:enable", hands links and new windows that would leave the frame to
//   the parent ("embedded-links:open") instead of following them, since a web view
//   has no tabs and most sites refuse to be framed;
// - it saves files that the page built itself (blob: and data: addresses) as downloads;
// - in enabled frames a pressed button takes the focus;
// - after "embedded-navigation:enable" it forwards one-finger swipes from the left edge
//   to the parent as "embedded-navigation:pointer" messages.
//
// A link the script leaves alone falls through to the engine, whose new-window and
// download requests the shell handles natively.
(function () {
  'use strict';

  if (window.parent === window) {
    return;
  }

  const WEB_PROTOCOLS = ['https:', 'http:'];
  const HAND_OFF_PROTOCOLS = ['mailto:', 'tel:'];

  const parentWindow = window.parent;
  const engineOpen = window.open;
  const now = function () {
    return performance.now();
  };

  let enabled = false;
  // { edgeZonePx, directionLockPx, longPressMs, tapSuppressMs } while the parent asks
  // for gestures.
  let navigation = null;
  // { touch, startX, startY, startTime, horizontal } while a swipe is forwarded.
  let gesture = null;
  let suppressTapsUntil = 0;

  function post(message) {
    try {
      parentWindow.postMessage(message, '*');
    } catch (error) {
      // The parent is gone; nobody is listening.
    }
  }

  // An address a frame may hand over: absolute, web or hand-off protocol, and no
  // credentials (which would let a link smuggle a log-in past the host).
  function parseAddress(value) {
    let url;
    try {
      url = new URL(String(value), window.location.href);
    } catch (error) {
      return null;
    }
    if (WEB_PROTOCOLS.indexOf(url.protocol) < 0 && HAND_OFF_PROTOCOLS.indexOf(url.protocol) < 0) {
      return null;
    }
    if (url.username !== '' || url.password !== '') {
      return null;
    }
    return url;
  }

  function forward(value) {
    if (!enabled) {
      return false;
    }
    const url = parseAddress(value);
    if (!url) {
      return false;
    }
    post({ type: 'embedded-links:open', url: url.href });
    return true;
  }

  function anchorAddress(anchor) {
    return anchor.href;
  }

  function linkTarget(anchor) {
    let target = '';
    if (anchor.hasAttribute('target')) {
      target = anchor.getAttribute('target');
    } else {
      const base = document.querySelector('base[target]');
      if (base) {
        target = base.getAttribute('target');
      }
    }
    return target.trim().toLowerCase();
  }

  function namesFrameOfThisDocument(name) {
    const frames = document.querySelectorAll('iframe[name], frame[name]');
    for (let i = 0; i < frames.length; i++) {
      if (frames[i].getAttribute('name').toLowerCase() === name) {
        return true;
      }
    }
    return false;
  }

  function linkLeavesFrame(anchor, event) {
    if (event.ctrlKey || event.metaKey || event.shiftKey || event.button === 1) {
      return true;
    }
    if (anchor.hasAttribute('download')) {
      return false;
    }
    const target = linkTarget(anchor);
    if (target !== '' && target !== '_self') {
      if (target.charAt(0) === '_') {
        return true;
      }
      return !namesFrameOfThisDocument(target);
    }
    const url = parseAddress(anchorAddress(anchor));
    if (!url) {
      return false;
    }
    return HAND_OFF_PROTOCOLS.indexOf(url.protocol) >= 0 || url.origin !== window.location.origin;
  }

  function isPageFile(value) {
    return /^(blob|data):/i.test(String(value).trim());
  }

  // The page's title made safe as a file name: runs of characters that file systems
  // refuse become one space. No extension is added; the engine knows the type.
  function downloadName() {
    const cleaned = String(document.title || '')
      .replace(/[\\/:*?"<>|\u0000-\u001f]+/g, ' ')
      .trim();
    return Array.from(cleaned).slice(0, 80).join('');
  }

  function savePageFile(address) {
    const anchor = document.createElement('a');
    anchor.href = String(address).trim();
    anchor.download = downloadName();
    anchor.hidden = true;
    (document.body || document.documentElement).appendChild(anchor);
    anchor.click();
    anchor.remove();
  }

  // The first anchor on the composed path, so anchors inside shadow trees count. An
  // anchor without an address is a placeholder, not a link: handing it over would send
  // the host the frame's own address.
  function firstLink(event) {
    const path = event.composedPath();
    for (let i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement) {
        return path[i].hasAttribute('href') ? path[i] : null;
      }
    }
    return null;
  }

  function onClick(event) {
    if (event.defaultPrevented || (event.button !== 0 && event.button !== 1)) {
      return;
    }
    const anchor = firstLink(event);
    if (!anchor) {
      return;
    }
    const address = anchorAddress(anchor);
    // Exports click their own link from script, so neither trust nor enabling is
    // needed to save a page file.
    if (isPageFile(address) && !anchor.hasAttribute('download') && linkLeavesFrame(anchor, event)) {
      event.preventDefault();
      savePageFile(address);
      return;
    }
    if (event.isTrusted && linkLeavesFrame(anchor, event) && forward(address)) {
      event.preventDefault();
    }
  }

  function userIsActive() {
    return Boolean(navigator.userActivation && navigator.userActivation.isActive);
  }

  window.open = function open(url, target, features) {
    const opensNewWindow = target === undefined || String(target) === '_blank';
    if (opensNewWindow && url !== undefined) {
      if (isPageFile(url)) {
        savePageFile(url);
        return null;
      }
      if (userIsActive() && String(url) !== '' && forward(url)) {
        return null;
      }
    }
    return engineOpen.apply(window, arguments);
  };

  // Some engines clear the focus when a button is pressed instead of focusing it; a
  // menu that closes on losing the focus would then vanish between press and release.
  function onMouseDown(event) {
    if (!enabled || !event.isTrusted || event.button !== 0) {
      return;
    }
    const target = event.target;
    if (!(target instanceof Element)) {
      return;
    }
    const button = target.closest('button');
    if (!button || button.disabled || button.closest('[draggable="true"]')) {
      return;
    }
    if (document.activeElement !== button) {
      button.focus({ preventScroll: true });
    }
    if (document.activeElement === button) {
      event.preventDefault();
    }
  }

  // Gesture forwarding.

  function composedParent(node) {
    if (node.parentElement) {
      return node.parentElement;
    }
    const root = node.getRootNode();
    return root instanceof ShadowRoot ? root.host : null;
  }

  function insideAny(element, selector) {
    for (let node = element; node; node = composedParent(node)) {
      if (node.matches(selector)) {
        return true;
      }
    }
    return false;
  }

  function scrollsHorizontally(element, style) {
    if (element.scrollLeft > 0) {
      return true;
    }
    return element.scrollWidth > element.clientWidth && (style.overflowX === 'auto' || style.overflowX === 'scroll');
  }

  function onFreeGround(target, x) {
    if (!(target instanceof Element)) {
      return false;
    }
    if (insideAny(target, 'input, textarea, select')) {
      return false;
    }
    if (insideAny(target, '[contenteditable=""], [contenteditable="true" i], [contenteditable="plaintext-only" i]')) {
      return false;
    }
    // At the very edge the swipe wins over whatever is under the finger.
    if (x <= navigation.edgeZonePx) {
      return true;
    }
    if (insideAny(target, '[data-no-edge-swipe], [role="slider"]')) {
      return false;
    }
    for (let node = target; node; node = composedParent(node)) {
      const style = window.getComputedStyle(node);
      if (style.touchAction === 'none' || scrollsHorizontally(node, style)) {
        return false;
      }
    }
    return true;
  }

  function sendPointer(phase, touch) {
    post({
      type: 'embedded-navigation:pointer',
      phase: phase,
      id: touch.identifier,
      x: touch.clientX,
      y: touch.clientY,
      screenX: touch.screenX,
      screenY: touch.screenY,
    });
  }

  function endGesture() {
    if (gesture.horizontal) {
      suppressTapsUntil = now() + (navigation ? navigation.tapSuppressMs : 0);
    }
    gesture = null;
  }

  function cancelGesture() {
    if (!gesture) {
      return;
    }
    sendPointer('cancel', gesture.touch);
    endGesture();
  }

  function dialogIsOpen() {
    return document.querySelector('[role="dialog"][data-state="open"]') !== null;
  }

  function findTouch(list, identifier) {
    for (let i = 0; i < list.length; i++) {
      if (list[i].identifier === identifier) {
        return list[i];
      }
    }
    return null;
  }

  function onTouchStart(event) {
    if (!navigation || !event.isTrusted) {
      return;
    }
    cancelGesture();
    if (event.touches.length !== 1 || dialogIsOpen()) {
      return;
    }
    const touch = event.touches[0];
    if (!onFreeGround(event.composedPath()[0], touch.clientX)) {
      return;
    }
    gesture = { touch: touch, startX: touch.screenX, startY: touch.screenY, startTime: now(), horizontal: false };
    sendPointer('down', touch);
  }

  function onTouchMove(event) {
    if (!gesture || !event.isTrusted) {
      return;
    }
    if (event.touches.length !== 1 || event.touches[0].identifier !== gesture.touch.identifier) {
      cancelGesture();
      return;
    }
    const touch = event.touches[0];
    gesture.touch = touch;
    if (!gesture.horizontal) {
      if (now() - gesture.startTime >= navigation.longPressMs) {
        cancelGesture();
        return;
      }
      const dx = touch.screenX - gesture.startX;
      const dy = touch.screenY - gesture.startY;
      if (Math.max(Math.abs(dx), Math.abs(dy)) < navigation.directionLockPx) {
        return;
      }
      if (dx <= 0 || Math.abs(dy) >= Math.abs(dx)) {
        cancelGesture();
        return;
      }
      gesture.horizontal = true;
    }
    // An event that cannot be cancelled means the web view already scrolls.
    if (!event.cancelable) {
      cancelGesture();
      return;
    }
    event.preventDefault();
    sendPointer('move', touch);
  }

  function onTouchEnd(event) {
    if (!gesture || !event.isTrusted) {
      return;
    }
    const touch = findTouch(event.changedTouches, gesture.touch.identifier);
    if (!touch) {
      return;
    }
    sendPointer('up', touch);
    endGesture();
  }

  // Releasing a swipe must not activate a link of the frame.
  function swallowClickAfterSwipe(event) {
    if ((gesture && gesture.horizontal) || now() < suppressTapsUntil) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }

  function isPositiveNumber(value) {
    return typeof value === 'number' && Number.isFinite(value) && value > 0;
  }

  function onMessage(event) {
    if (event.source !== parentWindow) {
      return;
    }
    const data = event.data;
    if (!data || typeof data !== 'object') {
      return;
    }
    switch (data.type) {
      case 'embedded-links:enable':
        enabled = true;
        break;
      case 'embedded-navigation:enable':
        if (
          isPositiveNumber(data.edgeZonePx) &&
          isPositiveNumber(data.directionLockPx) &&
          isPositiveNumber(data.longPressMs) &&
          isPositiveNumber(data.tapSuppressMs)
        ) {
          navigation = {
            edgeZonePx: data.edgeZonePx,
            directionLockPx: data.directionLockPx,
            longPressMs: data.longPressMs,
            tapSuppressMs: data.tapSuppressMs,
          };
        }
        break;
      case 'embedded-navigation:disable':
        cancelGesture();
        navigation = null;
        break;
      default:
        break;
    }
  }

  window.addEventListener('message', onMessage);
  window.addEventListener('click', swallowClickAfterSwipe, true);
  window.addEventListener('click', onClick);
  window.addEventListener('auxclick', onClick);
  document.addEventListener('mousedown', onMouseDown, true);
  document.addEventListener('touchstart', onTouchStart, { capture: true, passive: true });
  document.addEventListener('touchmove', onTouchMove, { capture: true, passive: false });
  document.addEventListener('touchend', onTouchEnd, { capture: true, passive: true });
  document.addEventListener('touchcancel', cancelGesture, true);
  window.addEventListener('pagehide', cancelGesture);

  // The host answers every greeting; a page that keeps a request open may reach its
  // "load" very late, hence three.
  const greet = function () {
    post({ type: 'embedded-links:hello' });
  };
  greet();
  document.addEventListener('DOMContentLoaded', greet);
  window.addEventListener('load', greet);
})();
