// The page side of the native bridge: command calls, application events and channels.
//
// Pages of the program's own interface load this file before their own scripts and use
// `window.zephrin`. Calls go to the native side as one JSON text per message; native
// code answers through `window.__zephrin_receive`. See docs/bridge.md.
(function () {
  'use strict';

  if (window.zephrin) {
    return;
  }

  let nextCallId = 1;
  let nextChannelId = 1;
  // Call id -> { resolve, reject } until the answer arrives.
  const pendingCalls = new Map();
  // Event name -> set of handlers.
  const eventHandlers = new Map();
  // Channel id -> Channel, while the channel is open.
  const openChannels = new Map();

  function nativeHandler() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.zephrin ? handlers.zephrin : null;
  }

  function post(message) {
    const handler = nativeHandler();
    if (!handler) {
      throw new Error('the native bridge is not available in this page');
    }
    handler.postMessage(JSON.stringify(message));
  }

  // A stream of messages from a command to the page. Passed as a command argument it
  // is written {"__channel": N}; the native side then sends {channel: N, payload} for
  // every message, which reaches `onmessage`.
  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      openChannels.set(this.id, this);
    }

    close() {
      openChannels.delete(this.id);
    }

    toJSON() {
      return { __channel: this.id };
    }
  }

  // Calls a command; resolves with its value or rejects with its error text.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCallId++;
      pendingCalls.set(id, { resolve: resolve, reject: reject });
      try {
        post({ id: id, cmd: String(cmd), args: args === undefined ? {} : args, bytes: 'base64' });
      } catch (error) {
        pendingCalls.delete(id);
        reject(error);
      }
    });
  }

  // Calls `handler({event, payload})` for every application event of that name that
  // reaches this page. Returns the function that stops it.
  function listen(event, handler) {
    if (typeof handler !== 'function') {
      throw new TypeError('listen needs a handler function');
    }
    const name = String(event);
    let handlers = eventHandlers.get(name);
    if (!handlers) {
      handlers = new Set();
      eventHandlers.set(name, handlers);
    }
    // A wrapper per call, so listening twice with one function needs two unlistens.
    const entry = function (message) {
      handler(message);
    };
    handlers.add(entry);
    return function unlisten() {
      handlers.delete(entry);
      if (handlers.size === 0 && eventHandlers.get(name) === handlers) {
        eventHandlers.delete(name);
      }
    };
  }

  // Sends an application event through the native side, which passes it to every
  // listener of every window (this page's own listeners included).
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function deliverEvent(name, payload) {
    const handlers = eventHandlers.get(name);
    if (!handlers) {
      return;
    }
    for (const handler of Array.from(handlers)) {
      try {
        handler({ event: name, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // A value of bytes, which the calls ask for in Base64 (`bytes: 'base64'`), comes as
  // "bytes:", its call's {id} as JSON, a line break and the Base64; the call gets an
  // ArrayBuffer, as `new Uint8Array(value)` reads it.
  const BYTES_MARK = 'bytes:';

  function decodeBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') {
      return Uint8Array.fromBase64(text).buffer;
    }
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes.buffer;
  }

  // Native code calls this with one message: {id, ok} or {id, err} answers a call,
  // {event, payload} is an application event and {channel, payload} a channel message.
  // A JSON text of the same is accepted too, and an answer of bytes as above.
  function receive(message) {
    if (typeof message === 'string' && message.startsWith(BYTES_MARK)) {
      const end = message.indexOf('\n');
      const head = JSON.parse(message.slice(BYTES_MARK.length, end));
      message = { id: head.id, ok: decodeBase64(message.slice(end + 1)) };
    } else if (typeof message === 'string') {
      message = JSON.parse(message);
    }
    if (!message || typeof message !== 'object') {
      return;
    }
    if (Object.prototype.hasOwnProperty.call(message, 'id')) {
      const call = pendingCalls.get(message.id);
      if (!call) {
        return;
      }
      pendingCalls.delete(message.id);
      if (Object.prototype.hasOwnProperty.call(message, 'err')) {
        call.reject(message.err);
      } else {
        call.resolve(message.ok);
      }
    } else if (Object.prototype.hasOwnProperty.call(message, 'channel')) {
      const channel = openChannels.get(message.channel);
      if (channel && channel.onmessage) {
        channel.onmessage(message.payload);
      }
    } else if (Object.prototype.hasOwnProperty.call(message, 'event')) {
      deliverEvent(String(message.event), message.payload);
    }
  }

  Object.defineProperty(window, '__zephrin_receive', { value: receive, writable: false, configurable: false });
  Object.defineProperty(window, 'zephrin', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, Channel: Channel }),
    writable: false,
    configurable: false,
  });
})();
