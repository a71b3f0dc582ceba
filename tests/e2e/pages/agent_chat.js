// A test page for the main window: connects to the in-process agent through the page's
// own bridge and keeps every hub message that arrives on its channel. Not shipped.
(function () {
  'use strict';
  const state = { messages: [], errors: [] };
  let profileKey = null;

  async function connect(boxAddress, cwd, profile) {
    profileKey = profile;
    const channel = new window.zephrin.Channel(function (message) {
      state.messages.push(message);
    });
    await window.zephrin.invoke('agent_connect', {
      boxAddress: boxAddress,
      token: 'token-1',
      cwd: cwd,
      profileKey: profile,
      onMessage: channel,
    });
    return channel.id;
  }

  function send(message) {
    return window.zephrin.invoke('agent_send', { profileKey: profileKey, message: message });
  }

  function ofType(type) {
    return state.messages.filter(function (message) {
      return message.type === type;
    });
  }

  // A frame of another origin calls the same command through the raw handler.
  async function connectFromRemoteFrame(cwd) {
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>remote</p>';
    document.body.appendChild(frame);
    await new Promise(function (resolve) {
      frame.addEventListener('load', resolve, { once: true });
    });
    const inner = frame.contentWindow;
    const answer = new Promise(function (resolve) {
      inner.__zephrin_receive = function (message) {
        resolve(JSON.parse(message));
      };
    });
    inner.webkit.messageHandlers.zephrin.postMessage(JSON.stringify({
      id: 1,
      cmd: 'agent_connect',
      args: { boxAddress: 'http://127.0.0.1:9', token: 't', cwd: cwd, profileKey: 'remote', onMessage: { __channel: 99 } },
    }));
    return await answer;
  }

  window.agentTest = { state: state, connect: connect, send: send, ofType: ofType, connectFromRemoteFrame: connectFromRemoteFrame };
})();
