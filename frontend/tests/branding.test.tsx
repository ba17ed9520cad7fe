import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { BrandingPage, jpegName } from '../src/screens/branding/BrandingPage';
import { installBackend } from './fakeBackend';

const LOGO = 'https://cdn.example/branding/u/logo-1.jpg';

function backend(settings: unknown = { studio_name: 'Kestrane', studio_logo_url: LOGO, primary_color: '#fff' }) {
  return installBackend({
    get_studio_settings: () => {
      if (settings instanceof Error) throw { kind: 'database', message: 'Database error: down' };
      return settings;
    },
    save_studio_settings: (a) => ({ studio_name: a.studioName, studio_logo_url: a.studioLogoUrl, primary_color: null }),
    delete_studio_logo: () => null,
  });
}

async function shown() {
  render(<BrandingPage />);
  return screen.findByPlaceholderText('Kestrane Studio');
}

afterEach(cleanup);

describe('branding page', () => {
  it('refuses a blank name and saves a padded one trimmed with the saved logo unchanged', async () => {
    const b = backend();
    const input = await shown();
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.click(screen.getByText('Save changes'));
    expect(await screen.findByText('Studio name is required.')).toBeTruthy();
    expect(b.names()).toEqual(['get_studio_settings']);

    fireEvent.change(input, { target: { value: '  Nova  ' } });
    expect(screen.getByTestId('preview-name').textContent).toBe('  Nova  ');
    fireEvent.click(screen.getByText('Save changes'));
    expect(await screen.findByText('Saved.')).toBeTruthy();
    expect(b.calls.at(-1)).toEqual({
      cmd: 'save_studio_settings',
      args: { studioName: 'Nova', studioLogoUrl: LOGO, primaryColor: null },
    });
    expect(b.names()).not.toContain('upload_studio_logo');
  });

  it('removes the logo at once and then saves a null logo', async () => {
    const b = backend();
    await shown();
    fireEvent.click(screen.getByText('Remove'));
    expect(await screen.findByText('Logo removed.')).toBeTruthy();
    expect(screen.getByText('Upload logo')).toBeTruthy();
    fireEvent.click(screen.getByText('Save changes'));
    await screen.findByText('Saved.');
    expect(b.calls.at(-1)?.args.studioLogoUrl).toBeNull();
  });

  it('shows a failed load inline, leaves the fields empty and sends no save that would wipe the logo', async () => {
    const b = backend(new Error());
    const input = (await shown()) as HTMLInputElement;
    expect(screen.getByText('Database error: down')).toBeTruthy();
    expect(input.value).toBe('');
    expect(screen.getByTestId('preview-name').textContent).toBe('Studio name');
    fireEvent.change(input, { target: { value: 'X' } });
    const save = screen.getByText('Save changes').closest('button') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.click(save);
    await new Promise((r) => setTimeout(r, 20));
    expect(b.names()).toEqual(['get_studio_settings']);
  });

  it.each([
    ['studio.png', 'studio.jpg'],
    ['logo.webp', 'logo.jpg'],
    ['My.Logo.JPEG', 'My.Logo.jpg'],
    ['noext', 'noext.jpg'],
    ['.png', 'logo.jpg'],
  ])('uploads the crop of %s as %s', (picked, sent) => {
    expect(jpegName(picked)).toBe(sent);
  });
});
