// The cover tab over a back end at the transport level: removal asks first, and a cover that could
// not be removed is still shown with the reason.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ToastProvider } from '../src/app/Toast';
import type { EventResponse } from '../src/bridge/queries';
import { CoverTab } from '../src/screens/events/detail/CoverTab';
import { unpublishedText } from '../src/screens/events/detail/ShareTab';
import { installBackend } from './fakeBackend';

afterEach(cleanup);

const EVENT = {
  id: 'a'.repeat(24),
  name: 'Pier',
  date: '2026-01-01T00:00:00Z',
  is_published: false,
  portrait_cover_url: 'https://cdn.example/p.jpg',
  landscape_cover_url: 'https://cdn.example/l.jpg',
} as EventResponse;

describe('cover removal', () => {
  it('asks first, removes each cover on its own and keeps the one that could not be removed', async () => {
    const b = installBackend({
      delete_cover_image: ({ orientation }) => {
        if (orientation === 'landscape') throw { kind: 'database', message: 'Database error: busy' };
        return true;
      },
    });
    const reported = vi.fn();
    render(
      <ToastProvider>
        <CoverTab event={EVENT} onUploaded={reported} />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Remove covers' }));
    expect(b.names()).toEqual([]);
    const dialog = screen.getByRole('dialog', { name: 'Remove the cover images?' });
    fireEvent.click(dialog.querySelectorAll('button')[1]);
    expect((await screen.findByRole('alert')).textContent).toBe('Could not remove a cover: Database error: busy');
    expect(reported).toHaveBeenCalledWith({ portrait_cover_url: null });
    expect(screen.queryByText('Cover images removed.')).toBeNull();
    expect(screen.getByAltText('landscape cover')).toBeTruthy();
    expect(screen.queryByAltText('portrait cover')).toBeNull();
  });
});

describe('share tab of an event without a live link', () => {
  it.each([
    ['taken offline', { share_token: 's'.repeat(22), view_all_token: 'v'.repeat(22) }, 'Gallery is offline', /link stays the same/],
    ['both covers, never published', {}, "Event isn't published yet", /^Hit Go live/],
    ['a cover missing', { landscape_cover_url: null }, "Event isn't published yet", /^Add cover images/],
  ])('%s', (_name, over, title, description) => {
    const text = unpublishedText({ ...EVENT, ...over } as EventResponse);
    expect(text.title).toBe(title);
    expect(text.description).toMatch(description);
  });
});
