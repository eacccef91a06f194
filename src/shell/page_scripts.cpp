#include "shell/page_scripts.hpp"

namespace shell {
namespace {

// The global `__shell`. invoke() posts to our channel (ipc://localhost/<name>):
// a JSON text as text/plain, raw bytes without a content type, so the call is
// a simple request with no preflight. It resolves with the parsed reply and
// rejects with the error as a plain string. The object is frozen and the
// property can be neither replaced nor deleted. What the page's own scripts
// may later replace (fetch, JSON) is captured first.
constexpr const char* kCoreScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__shell')) return;
  const channel = 'ipc://localhost/';
  const bytesQuery = '?payload=bytes';
  const post = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const text = (e) => (e && typeof e.message === 'string') ? e.message : String(e);
  const handlers = new Map();
  let nextHandler = 1;

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let url = channel + encodeURIComponent(String(command));
      const init = { method: 'POST', cache: 'no-store', credentials: 'omit' };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        url += bytesQuery;
        init.body = args;
      } else {
        let body;
        try {
          body = stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(text(e));
          return;
        }
        init.body = body === undefined ? '{}' : body;
        init.headers = { 'Content-Type': 'text/plain;charset=UTF-8' };
      }
      post(url, init).then((response) => response.text().then((body) => {
        if (!response.ok) {
          reject(body);
          return;
        }
        let value;
        try {
          value = parse(body);
        } catch (e) {
          reject(text(e));
          return;
        }
        resolve(value);
      }), (e) => reject(text(e)));
    });
  }

  // Resolves with a function that ends the subscription.
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke('event|listen', { event: String(event), handler: id }).then((subscription) => () => {
      handlers.delete(id);
      return invoke('event|unlisten', { event: String(event), id: subscription });
    }, (e) => {
      handlers.delete(id);
      throw e;
    });
  }

  // The host calls this to deliver an emitted event to one subscription.
  function dispatch(handlerId, message) {
    const handler = handlers.get(handlerId);
    if (handler) handler(message);
  }

  const dialog = Object.freeze({
    message: (message, options) => invoke('dialog|message', Object.assign({}, options, { message: String(message) })),
  });
  const opener = Object.freeze({
    open: (url) => invoke('opener|open', { url: String(url) }),
  });
  Object.defineProperty(window, '__shell', {
    value: Object.freeze({ invoke, listen, dialog, opener, _dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// The native file-dialog service's page script: alert shows a message box and
// does not wait; confirm returns a promise of whether OK was chosen.
constexpr const char* kDialogScript = R"js((() => {
  const shell = window.__shell;
  if (!shell) return;
  const asText = (value) => (value === undefined ? '' : String(value));
  window.alert = function alert(message) {
    shell.dialog.message(asText(message), { kind: 'info' }).catch(() => {});
  };
  window.confirm = function confirm(message) {
    return shell.dialog.message(asText(message), { kind: 'info' });
  };
})();
)js";

// The link-opening service's page script: a primary-button click without Meta
// or Alt on a link that opens a new browsing context (its own target, else the
// document's base target, is "_blank") or any link clicked with Ctrl or Shift
// held goes to the desktop's handler instead, for http, https, mailto and tel.
constexpr const char* kOpenerScript = R"js((() => {
  const shell = window.__shell;
  if (!shell) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target;
    const link = start && typeof start.closest === 'function' ? start.closest('a') : null;
    if (!link || typeof link.href !== 'string' || link.href === '') return;
    const base = document.querySelector('base[target]');
    const target = link.target || (base ? base.target : '');
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let address;
    try {
      address = new URL(link.href);
    } catch (e) {
      return;
    }
    if (!schemes.includes(address.protocol)) return;
    event.preventDefault();
    shell.opener.open(address.href).catch(() => {});
  });
})();
)js";

}  // namespace

std::vector<std::string> page_scripts() { return {kCoreScript, kDialogScript, kOpenerScript}; }

}  // namespace shell
