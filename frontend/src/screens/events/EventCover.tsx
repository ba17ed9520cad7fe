// An event's picture: its cover image when it has one, else a gradient of its id.
import { coverGradient } from './cover';

type Props = { seed: string; height?: number | string; src?: string | null };

export function EventCover({ seed, height = '100%', src }: Props) {
  return (
    <div style={{ position: 'absolute', left: 0, right: 0, top: 0, height, background: coverGradient(seed) }}>
      {src && (
        <img
          src={src}
          alt=""
          loading="lazy"
          style={{ width: '100%', height: '100%', objectFit: 'cover', objectPosition: 'center', display: 'block' }}
        />
      )}
    </div>
  );
}
