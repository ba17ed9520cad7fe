// The page's one confirmation dialog; its owner opens and closes it.
import { useId, type ReactNode } from 'react';
import { Button } from './Button';
import { Icon } from './Icon';
import { Modal } from './Modal';

type Props = {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel?: ReactNode;
  cancelLabel?: ReactNode;
  variant?: 'danger' | 'primary';
  loading?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
};

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel = 'Confirm',
  cancelLabel = 'Cancel',
  variant = 'danger',
  loading,
  onConfirm,
  onCancel,
}: Props) {
  const danger = variant === 'danger';
  const id = useId();
  return (
    <Modal
      open={open}
      onClose={onCancel}
      width={420}
      labelledBy={`${id}-title`}
      describedBy={description ? `${id}-text` : undefined}
      footer={
        <>
          <Button variant="secondary" onClick={onCancel} disabled={loading}>
            {cancelLabel}
          </Button>
          <Button variant={danger ? 'danger' : 'primary'} onClick={onConfirm} loading={loading}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      <div style={{ display: 'flex', gap: 14, alignItems: 'flex-start' }}>
        <div
          style={{
            width: 36,
            height: 36,
            flexShrink: 0,
            borderRadius: 'var(--r-lg)',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            color: danger ? 'var(--red-fg)' : 'var(--blue)',
            background: danger ? 'rgba(239,68,68,0.08)' : 'rgba(59,130,246,0.08)',
          }}
        >
          <Icon name="alert" size={16} />
        </div>
        <div style={{ minWidth: 0 }}>
          <div id={`${id}-title`} style={{ fontSize: 15, fontWeight: 500 }}>
            {title}
          </div>
          {description && (
            <div id={`${id}-text`} style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>
              {description}
            </div>
          )}
        </div>
      </div>
    </Modal>
  );
}
