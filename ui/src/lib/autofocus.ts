// A browser gives the focus to an `autofocus` field only once, for the page it loads. The
// interface changes steps and screens within one page, so here a field that arrives carrying the
// attribute takes the focus when it is put into the page: a keyboard-only person types straight
// into the first field of each step. An open dialog keeps the focus that it holds. Only a new
// element arrives: one that takes the place of a like one is kept by the renderer, so such an
// element carries a key of its own.
export function focusArrivingFields(root: Node = document.body): () => void {
  const observer = new MutationObserver((records) => {
    let target: HTMLElement | null = null;
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (!(node instanceof HTMLElement)) continue;
        const found = node.matches("[autofocus]") ? node : node.querySelector<HTMLElement>("[autofocus]");
        if (found) target = found;
      }
    }
    if (!target || !target.isConnected || document.activeElement === target) return;
    const dialog = document.activeElement?.closest('[aria-modal="true"]');
    if (dialog && !dialog.contains(target)) return;
    target.focus();
  });
  observer.observe(root, { childList: true, subtree: true });
  return () => observer.disconnect();
}
