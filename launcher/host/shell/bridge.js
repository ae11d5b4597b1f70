// The page side of the launcher's bridge, injected into the main window's page at
// document start, before the page's own scripts. It defines window.__OSTRAVEL__:
//   core.invoke(name, args)      -> Promise of the command's JSON result; rejects with its error text
//   event.listen(name, handler)  -> Promise (resolved once subscribed) of an unlisten function;
//                                   handler receives { event, id, payload }
//   event.unlisten(name, id), event.emit(name, payload), event.emitTo(target, name, payload)
// Calls travel as JSON text through the "ostravel" script message handler; the host
// answers each with {"ok":true,"value":...} or {"ok":false,"error":"..."}.
(() => {
  'use strict';
  if (window.__OSTRAVEL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ostravel;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);

  const errorText = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return post(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (error) => {
        throw errorText(error);
      });
  };

  const listeners = new Map(); // id -> { event, handler }
  let nextId = 1;

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const id = nextId++;
    listeners.set(id, { event, handler });
    return invoke('shell:event.listen', { event, id }).then(
      () => () => unlisten(event, id),
      (error) => {
        listeners.delete(id);
        throw error;
      });
  };

  const unlisten = (event, id) => {
    listeners.delete(id);
    return invoke('shell:event.unlisten', { event, id });
  };

  // Called by the host with each event for this window.
  const deliver = (event, payload) => {
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };

  const freeze = Object.freeze;
  Object.defineProperty(window, '__OSTRAVEL__', {
    value: freeze({
      core: freeze({ invoke }),
      event: freeze({
        listen,
        unlisten,
        emit: (event, payload) => invoke('shell:event.emit', { event, payload }),
        emitTo: (target, event, payload) =>
          invoke('shell:event.emit_to', { target, event, payload }),
      }),
    }),
    enumerable: true,
  });
  Object.defineProperty(window, '__OSTRAVEL_IPC__', { value: freeze({ deliver }) });
})();
