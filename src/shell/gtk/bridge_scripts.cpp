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

std::string_view relay_script()
{
    return R"JS((function () {
  'use strict';
  const native = window.webkit.messageHandlers.zephrin;
  const doc = document;
  doc.addEventListener('zephrin-bridge-request', function (event) {
    if (typeof event.detail !== 'string') {
      return;
    }
    const envelope = JSON.stringify({ url: String(window.location.href), message: event.detail });
    native.postMessage(envelope).then(function (answer) {
      if (typeof answer === 'string') {
        doc.dispatchEvent(new CustomEvent('zephrin-bridge-answer', { detail: answer }));
      }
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
