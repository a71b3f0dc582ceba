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

} // namespace zephrin::shell::gtk
