import { useState, type FormEvent } from 'react';
import { openExternal } from '../bridge/external';
import { useAuthStore } from '../stores/auth';
import { Alert, BrandMark, Button, Field, Icon, Input } from '../ui';
import { FORGOT_PASSWORD_URL, REGISTER_URL } from './links';

/** The name sent for what was typed: trimmed, and an e-mail address gives its local part. */
export function loginName(typed: string): string {
  const name = typed.trim();
  const at = name.indexOf('@');
  return at >= 0 ? name.slice(0, at) : name;
}

export function LoginScreen() {
  const loading = useAuthStore((s) => s.loading);
  const error = useAuthStore((s) => s.error);
  const login = useAuthStore((s) => s.login);
  const clearError = useAuthStore((s) => s.clearError);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [remember, setRemember] = useState(true);

  const blank = username.trim() === '' || password.trim() === '';

  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    if (blank || loading) return;
    void login(loginName(username), password, remember);
  };

  const edit = (setter: (v: string) => void) => (v: string) => {
    setter(v);
    if (error) clearError();
  };

  const link = {
    background: 'none',
    border: 'none',
    padding: 0,
    color: 'var(--fg)',
    fontSize: 'inherit',
    display: 'inline-flex',
    alignItems: 'center',
    gap: 3,
  } as const;

  return (
    <div
      style={{
        position: 'relative',
        minHeight: '100vh',
        background: 'var(--bg)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding: 24,
        overflow: 'hidden',
      }}
    >
      <div
        aria-hidden="true"
        style={{
          position: 'absolute',
          inset: 0,
          backgroundImage:
            'linear-gradient(rgba(255,255,255,0.04) 1px, transparent 1px), linear-gradient(90deg, rgba(255,255,255,0.04) 1px, transparent 1px)',
          backgroundSize: '40px 40px',
          maskImage: 'radial-gradient(circle at 50% 40%, var(--black) 0%, transparent 70%)',
          WebkitMaskImage: 'radial-gradient(circle at 50% 40%, var(--black) 0%, transparent 70%)',
          pointerEvents: 'none',
        }}
      />
      <div style={{ position: 'relative', width: '100%', maxWidth: 400 }}>
        <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', textAlign: 'center', marginBottom: 28 }}>
          <BrandMark size={44} wordmark={false} />
          <h1 style={{ fontSize: 20, fontWeight: 600, marginTop: 16 }}>Sign in to your studio</h1>
          <p style={{ fontSize: 13, color: 'var(--fg-2)', marginTop: 4 }}>Manage galleries, uploads and face matching.</p>
        </div>
        <div
          style={{
            background: 'var(--bg-1)',
            border: '1px solid var(--line)',
            borderRadius: 'var(--r-lg)',
            padding: 22,
          }}
        >
          <form onSubmit={submit} style={{ display: 'flex', flexDirection: 'column', gap: 14 }}>
            <Field label="Email or username">
              <Input
                name="username"
                ariaLabel="Email or username"
                icon="mail"
                autoComplete="username"
                placeholder="you@studio.com"
                autoFocus
                value={username}
                onChange={edit(setUsername)}
              />
            </Field>
            <Field label="Password">
              <Input
                name="password"
                ariaLabel="Password"
                icon="lock"
                type={showPassword ? 'text' : 'password'}
                autoComplete="current-password"
                placeholder="••••••••"
                value={password}
                onChange={edit(setPassword)}
                suffix={
                  <button
                    type="button"
                    title={showPassword ? 'Hide password' : 'Show password'}
                    onClick={() => setShowPassword(!showPassword)}
                    style={{ background: 'none', border: 'none', padding: 0, color: 'var(--fg-3)', display: 'flex' }}
                  >
                    <Icon name={showPassword ? 'eyeOff' : 'eye'} size={14} />
                  </button>
                }
              />
            </Field>
            <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', fontSize: 13 }}>
              <label style={{ display: 'flex', alignItems: 'center', gap: 8, color: 'var(--fg-2)', cursor: 'pointer' }}>
                <input
                  type="checkbox"
                  checked={remember}
                  onChange={(e) => setRemember(e.target.checked)}
                  style={{ accentColor: 'var(--white)' }}
                />
                Remember me
              </label>
              <button type="button" style={{ ...link, color: 'var(--fg-2)' }} onClick={() => void openExternal(FORGOT_PASSWORD_URL)}>
                Forgot password?
              </button>
            </div>
            {error && <Alert>{error}</Alert>}
            <Button type="submit" variant="primary" size="lg" full iconRight="arrowRight" loading={loading} disabled={loading || blank}>
              {loading ? 'Signing in…' : 'Sign in'}
            </Button>
          </form>
        </div>
        <div style={{ marginTop: 16, textAlign: 'center', fontSize: 13, color: 'var(--fg-2)' }}>
          New to Veldana?{' '}
          <button type="button" style={link} onClick={() => void openExternal(REGISTER_URL)}>
            Register your studio <Icon name="arrowUpRight" size={12} />
          </button>
        </div>
      </div>
    </div>
  );
}
