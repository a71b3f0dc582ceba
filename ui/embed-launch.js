// The launch page of an embedded app: a plain waiting screen while the app opens.
(function () {
  'use strict';
  function ready() {
    document.documentElement.dataset.ready = 'true';
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  } else {
    ready();
  }
})();
