// Asks before an action, in a modal <dialog> (keyboard: Tab between the
// buttons, Enter to choose, Escape to cancel).  Gives true when confirmed.

import { $ } from './dom.js';

export function confirmAction(text, okLabel) {
  const dialog = $('confirm');
  const back = document.activeElement;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel || 'Confirm';
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
      resolve(dialog.returnValue === 'ok');
    }, { once: true });
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}
