import { openExternal } from '../bridge/external';
import { Icon } from '../ui';
import { COMPANY_URL } from './links';

export function AppFooter() {
  return (
    <footer
      style={{
        borderTop: '1px solid var(--line)',
        background: 'var(--bg)',
        padding: '14px 32px',
        display: 'flex',
        flexWrap: 'wrap',
        justifyContent: 'space-between',
        gap: 8,
        fontSize: 11,
        fontFamily: 'var(--mono)',
        textTransform: 'uppercase',
        letterSpacing: '0.08em',
        color: 'var(--fg-3)',
      }}
    >
      <span>
        A product of{' '}
        <button
          type="button"
          onClick={() => void openExternal(COMPANY_URL)}
          style={{
            background: 'none',
            border: 'none',
            padding: 0,
            color: 'var(--fg)',
            fontWeight: 500,
            font: 'inherit',
            textTransform: 'inherit',
            letterSpacing: 'inherit',
            display: 'inline-flex',
            alignItems: 'center',
            gap: 2,
          }}
        >
          Quillmar <Icon name="arrowUpRight" size={11} />
        </button>
      </span>
      <span />
    </footer>
  );
}
