import { useId, useRef, type ReactNode } from 'react';
import { dialogKeys, useBackdropClose, useDialogFocus } from './dialog';
import { Icon } from './Icon';

type Props = {
  open: boolean;
  onClose?: () => void;
  children?: ReactNode;
  title?: ReactNode;
  subtitle?: ReactNode;
  width?: number;
  footer?: ReactNode;
  /** The dialog's name when it has no title bar: the id of the element that names it. */
  labelledBy?: string;
  describedBy?: string;
  /**
   * Makes the dialog a form: Enter in one of its fields submits it through the footer's
   * `type="submit"` button, and only while that button is enabled.
   */
  onSubmit?: () => void;
};

export function Modal({ open, onClose, children, title, subtitle, width = 480, footer, labelledBy, describedBy, onSubmit }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const backdrop = useBackdropClose(onClose);
  useDialogFocus(box, open);
  if (!open) return null;
  return (
    <div
      {...backdrop}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 100,
        background: 'rgba(0,0,0,0.7)',
        backdropFilter: 'blur(4px)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding: 24,
        animation: 'fadeIn 150ms ease',
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
        onKeyDown={dialogKeys(box, onClose)}
        onClick={(e) => e.stopPropagation()}
        style={{
          width,
          maxWidth: '100%',
          maxHeight: '90vh',
          display: 'flex',
          flexDirection: 'column',
          background: 'var(--bg-1)',
          border: '1px solid var(--line-2)',
          borderRadius: 'var(--r-lg)',
          boxShadow: '0 20px 60px rgba(0,0,0,0.5)',
        }}
      >
        {title && (
          <div
            style={{
              display: 'flex',
              alignItems: 'flex-start',
              justifyContent: 'space-between',
              gap: 16,
              padding: '20px 24px',
              borderBottom: '1px solid var(--line)',
            }}
          >
            <div>
              <div id={titleId} style={{ fontSize: 16, fontWeight: 600 }}>
                {title}
              </div>
              {subtitle && <div style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>{subtitle}</div>}
            </div>
            <button
              type="button"
              aria-label="Close"
              onClick={onClose}
              style={{ background: 'none', border: 'none', color: 'var(--fg-3)', padding: 0 }}
            >
              <Icon name="x" size={18} />
            </button>
          </div>
        )}
        <FormOrNot onSubmit={onSubmit}>
          <div style={{ padding: 24, flex: 1, overflowY: 'auto' }}>{children}</div>
          {footer && (
            <div
              style={{
                display: 'flex',
                justifyContent: 'flex-end',
                gap: 8,
                padding: '16px 24px',
                borderTop: '1px solid var(--line)',
              }}
            >
              {footer}
            </div>
          )}
        </FormOrNot>
      </div>
    </div>
  );
}

/** The body and footer inside a form when the dialog submits, laid out as if the form were not there. */
function FormOrNot({ onSubmit, children }: { onSubmit?: () => void; children: ReactNode }) {
  if (!onSubmit) return <>{children}</>;
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
      style={{ display: 'contents' }}
    >
      {children}
    </form>
  );
}
