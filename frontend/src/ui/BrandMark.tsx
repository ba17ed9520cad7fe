import { useState } from 'react';
import logo from '../assets/Veldana.png';

export const BRAND_NAME = 'Veldana';
export const LOGO_URL = logo;

type Props = { size?: number; wordmark?: boolean; src?: string | null; label?: string };

export function BrandMark({ size = 22, wordmark = true, src, label }: Props) {
  const [failed, setFailed] = useState(false);
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
      <img
        src={!failed && src ? src : logo}
        alt={label || BRAND_NAME}
        width={size}
        height={size}
        onError={() => setFailed(true)}
        style={{
          width: size,
          height: size,
          borderRadius: Math.max(4, Math.round(size * 0.22)),
          objectFit: 'cover',
          flexShrink: 0,
        }}
      />
      {wordmark && (
        <span style={{ fontSize: 14, fontWeight: 600, letterSpacing: '-0.02em' }}>{label || BRAND_NAME}</span>
      )}
    </div>
  );
}
