// What every dialog of the page does with the keyboard and the pointer: the focus moves into it and
// stays there while it is open, goes back to where it was when it closes, Escape closes it, and only
// a press that began on the backdrop closes it from there.
import { useEffect, useRef, type KeyboardEvent, type MouseEvent, type RefObject } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

const focusables = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[hidden]'));

/** Moves the focus into `box` while `open` and back to the element that had it afterwards. */
export function useDialogFocus(box: RefObject<HTMLElement | null>, open: boolean) {
  // Read while rendering the opening: by the time effects run, a field of the dialog that asks for
  // the focus (autoFocus) already has it.
  const before = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) before.current = document.activeElement as HTMLElement | null;
  wasOpen.current = open;
  useEffect(() => {
    if (!open) return;
    const root = box.current;
    if (root && !root.contains(document.activeElement)) (focusables(root)[0] ?? root).focus();
    const opener = before.current;
    return () => {
      if (opener && document.contains(opener)) opener.focus();
    };
  }, [box, open]);
}

/** The dialog's key handler: Tab and Shift+Tab cycle inside it, Escape calls `onEscape`. */
export function dialogKeys(box: RefObject<HTMLElement | null>, onEscape?: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key === 'Escape' && onEscape) {
      e.stopPropagation();
      onEscape();
      return;
    }
    if (e.key !== 'Tab' || !box.current) return;
    const list = focusables(box.current);
    if (list.length === 0) return e.preventDefault();
    const first = list[0];
    const last = list[list.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !box.current.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !box.current.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };
}

/**
 * Backdrop handlers: a press that starts inside the dialog (a text selection or a crop frame dragged
 * out of it) ends with a click on the backdrop; only a press that began on the backdrop closes.
 */
export function useBackdropClose(onClose?: () => void) {
  const pressedInside = useRef(false);
  return {
    onMouseDown: (e: MouseEvent) => {
      pressedInside.current = e.target !== e.currentTarget;
    },
    onClick: (e: MouseEvent) => {
      const inside = pressedInside.current;
      pressedInside.current = false;
      if (e.target === e.currentTarget && !inside) onClose?.();
    },
  };
}
