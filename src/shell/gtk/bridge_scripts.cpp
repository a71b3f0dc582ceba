#include "shell/gtk/bridge_scripts.h"

#include <string>

namespace zephrin::shell::gtk {

// The two halves meet through DOM events on the frame's own document, which both script
// worlds share while their JavaScript objects stay apart. A frame can dispatch events
// only on documents it may script, so the address the relay reports is the address of
// the frame whose scripts sent the message.

std::string_view page_shim_script()
{
    return R"JS((function () {
  'use strict';
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zephrin) {
    return;
  }
  const doc = document;
  const handler = Object.freeze({
    postMessage: function (message) {
      doc.dispatchEvent(new CustomEvent('zephrin-bridge-request', { detail: String(message) }));
    },
  });
  const handlers = Object.freeze({ zephrin: handler });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: handlers }),
    writable: false,
    configurable: false,
  });
  doc.addEventListener('zephrin-bridge-answer', function (event) {
    const receive = window.__zephrin_receive;
    if (typeof receive === 'function' && typeof event.detail === 'string') {
      receive(event.detail);
    }
  });
})();
)JS";
}

// The program may send a body's next reads ahead with the head of its response (a
// "held:" answer, see with_held_reads()). The relay keeps them, as the one place every
// call of its frame passes, and answers those reads itself, with the very answers the
// program would have written, in the form each call asks for; the other calls go on as
// ever. A cancel of a body whose end it holds is answered here too: the program has let
// go of that response already.
std::string_view relay_script()
{
    return R"JS((function () {
  'use strict';
  const native = window.webkit.messageHandlers.zephrin;
  const doc = document;
  // Response id -> { piece: the next read's answer in Base64 or null, end: false while the
  // body goes on, true once it has ended, or the text that rejects the read after it }.
  const held = new Map();
  function answer(text) {
    doc.dispatchEvent(new CustomEvent('zephrin-bridge-answer', { detail: text }));
  }
  function numbersOf(base64) {
    const binary = atob(base64);
    const numbers = new Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
      numbers[i] = binary.charCodeAt(i);
    }
    return numbers;
  }
  // The answer to a call of a body the relay holds, or null for a call to send on.
  function heldAnswer(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return null;
    }
    if (!message || typeof message !== 'object' || !message.args || typeof message.args !== 'object') {
      return null;
    }
    const id = message.id;
    const rid = message.args.rid;
    const body = held.get(rid);
    if (!body || (typeof id !== 'number' && typeof id !== 'string')) {
      return null;
    }
    const base64 = message.bytes === 'base64';
    if (message.cmd === 'plugin:http|fetch_cancel_body') {
      held.delete(rid);
      // While the body goes on, the program holds the rest: the cancel is for it.
      return body.end === false ? null : JSON.stringify({ id: id, ok: null });
    }
    if (message.cmd !== 'plugin:http|fetch_read_body') {
      return null;
    }
    if (body.piece !== null) {
      const piece = body.piece;
      body.piece = null;
      if (body.end === false) {
        held.delete(rid);
      }
      return base64 ? 'bytes:' + JSON.stringify({ id: id }) + '\n' + piece
                    : JSON.stringify({ id: id, ok: numbersOf(piece) });
    }
    held.delete(rid);
    if (body.end === true) {
      return base64 ? 'bytes:' + JSON.stringify({ id: id }) + '\nAQ==' : JSON.stringify({ id: id, ok: [1] });
    }
    return JSON.stringify({ id: id, err: body.end });
  }
  doc.addEventListener('zephrin-bridge-request', function (event) {
    if (typeof event.detail !== 'string') {
      return;
    }
    // A read is a short message: a long one is not read twice.
    if (held.size > 0 && event.detail.length <= 65536) {
      const local = heldAnswer(event.detail);
      if (local !== null) {
        // After the page's own code that posted it, as an answer from the program comes.
        Promise.resolve().then(function () { answer(local); });
        return;
      }
    }
    const envelope = JSON.stringify({ url: String(window.location.href), message: event.detail });
    native.postMessage(envelope).then(function (text) {
      if (typeof text !== 'string') {
        return;
      }
      if (text.startsWith('held:')) {
        const first = text.indexOf('\n');
        const second = text.indexOf('\n', first + 1);
        const kept = JSON.parse(text.slice(5, first));
        const piece = text.slice(second + 1);
        held.set(kept.rid, { piece: piece.length > 0 ? piece : null, end: kept.end });
        text = text.slice(first + 1, second);
      }
      answer(text);
    }, function () {});
  });
})();
)JS";
}

std::string receive_script(std::string_view message_json)
{
    std::string script = "(function (message) { const receive = window.__zephrin_receive; "
                         "if (typeof receive === 'function') { receive(message); } })(";
    script += message_json;
    script += ");";
    return script;
}

// Rewritten where the address is given, so a load never starts on the asset address
// and fails; elements from markup are rewritten as soon as they are added, before their
// load begins.
std::string media_address_script(std::string_view origin)
{
    std::string script = R"JS((function () {
  'use strict';
  const origin = @ORIGIN@;
  const forms = ['asset://localhost/', 'http://asset.localhost/'];
  // Media elements take either form; images load the scheme's form themselves and need
  // only the http one carried.
  function carried(value, httpOnly) {
    const text = String(value);
    const start = text.slice(0, 23).toLowerCase();
    for (const form of httpOnly ? forms.slice(1) : forms) {
      if (start.startsWith(form)) {
        return origin + '/' + text.slice(form.length);
      }
    }
    return null;
  }
  function kind(element) {
    if (element instanceof HTMLMediaElement || element instanceof HTMLSourceElement) {
      return 'media';
    }
    return element instanceof HTMLImageElement ? 'image' : null;
  }
  for (const type of [HTMLMediaElement, HTMLSourceElement, HTMLImageElement]) {
    const property = Object.getOwnPropertyDescriptor(type.prototype, 'src');
    const httpOnly = type === HTMLImageElement;
    Object.defineProperty(type.prototype, 'src', {
      configurable: true,
      enumerable: property.enumerable,
      get: property.get,
      set: function (value) {
        const to = carried(value, httpOnly);
        property.set.call(this, to === null ? value : to);
      },
    });
  }
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    const found = kind(this);
    if (found !== null && String(name).toLowerCase() === 'src') {
      const to = carried(value, found === 'image');
      if (to !== null) {
        return setAttribute.call(this, name, to);
      }
    }
    return setAttribute.call(this, name, value);
  };
  const NativeAudio = window.Audio;
  const Audio = function Audio(src) {
    if (arguments.length === 0 || src === undefined) {
      return new NativeAudio();
    }
    const to = carried(src);
    return new NativeAudio(to === null ? src : to);
  };
  Audio.prototype = NativeAudio.prototype;
  window.Audio = Audio;
  function rewrite(element) {
    const found = kind(element);
    const to = found === null ? null : carried(element.getAttribute('src'), found === 'image');
    if (to !== null) {
      setAttribute.call(element, 'src', to);
    }
  }
  function visit(node) {
    if (node.nodeType !== Node.ELEMENT_NODE) {
      return;
    }
    if (node.hasAttribute('src')) {
      rewrite(node);
    }
    for (const found of node.querySelectorAll('audio[src], video[src], source[src], img[src]')) {
      rewrite(found);
    }
  }
  new MutationObserver(function (records) {
    for (const record of records) {
      if (record.type === 'attributes') {
        rewrite(record.target);
      } else {
        record.addedNodes.forEach(visit);
      }
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['src'] });
})();
)JS";
    std::string quoted = "'" + std::string(origin) + "'";
    script.replace(script.find("@ORIGIN@"), 8, quoted);
    return script;
}

} // namespace zephrin::shell::gtk
