// A photo full size over the page, with previous, next and its facts.
import { useEffect, useState } from 'react';
import { countText } from '../../../../app/plural';
import { IconButton } from '../../../../ui';
import { sizeInMb, viewerPicture, type PhotoRow } from '../photos';

export function PhotoViewer({ photo, onClose, onPrev, onNext }: { photo: PhotoRow; onClose: () => void; onPrev: () => void; onNext: () => void }) {
  // Originals the browser cannot draw (TIFF, some RAW) fall back to their JPEG thumbnail.
  const [failed, setFailed] = useState<string | null>(null);
  const picture = viewerPicture(photo, failed === photo.id);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowRight') {
        e.preventDefault();
        onNext();
      } else if (e.key === 'ArrowLeft') {
        e.preventDefault();
        onPrev();
      } else if (e.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose, onPrev, onNext]);

  const round = (title: string, icon: string, act: () => void, side: 'left' | 'right') => (
    <IconButton
      icon={icon}
      title={title}
      size={16}
      stopPropagation
      onClick={act}
      style={{
        position: 'absolute',
        top: '50%',
        [side]: 16,
        transform: 'translateY(-50%)',
        width: 40,
        height: 40,
        borderRadius: 20,
        border: '1px solid rgba(255,255,255,0.2)',
        background: 'rgba(0,0,0,0.5)',
        color: 'var(--white)',
      }}
    />
  );

  return (
    <div
      data-testid="photo-viewer"
      onClick={onClose}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 400,
        background: 'rgba(0,0,0,0.85)',
        padding: 32,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        animation: 'fadeIn 150ms ease',
      }}
    >
      <IconButton
        icon="x"
        title="Close"
        size={16}
        stopPropagation
        onClick={onClose}
        style={{
          position: 'absolute',
          top: 16,
          right: 16,
          width: 36,
          height: 36,
          borderRadius: 18,
          border: '1px solid rgba(255,255,255,0.2)',
          background: 'rgba(0,0,0,0.5)',
          color: 'var(--white)',
        }}
      />
      {round('Previous (←)', 'arrowLeft', onPrev, 'left')}
      {round('Next (→)', 'arrowRight', onNext, 'right')}
      <div
        onClick={(e) => e.stopPropagation()}
        style={{ maxWidth: '90vw', maxHeight: '90vh', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10 }}
      >
        {picture && (
          <img
            src={picture}
            alt={photo.file_name}
            onError={() => setFailed(photo.id)}
            style={{ maxWidth: '100%', maxHeight: '78vh', objectFit: 'contain', borderRadius: 'var(--r)' }}
          />
        )}
        <div
          data-testid="viewer-caption"
          style={{
            fontSize: 12,
            fontFamily: 'var(--mono)',
            color: 'var(--white)',
            background: 'rgba(0,0,0,0.5)',
            borderRadius: 6,
            padding: '6px 10px',
            display: 'flex',
            gap: 12,
          }}
        >
          <span>{photo.file_name}</span>
          <span>{sizeInMb(photo.file_size)}</span>
          {(photo.width ?? 0) > 0 && (photo.height ?? 0) > 0 && (
            <span>
              {photo.width} × {photo.height}
            </span>
          )}
          <span>{countText(photo.face_count, 'face')}</span>
        </div>
      </div>
    </div>
  );
}
