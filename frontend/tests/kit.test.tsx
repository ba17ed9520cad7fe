import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { maskDateInput, monthGrid, parseDisplayDate, toDisplayDate } from '../src/ui/dates';
import { useState } from 'react';
import { Button, ConfirmDialog, DateField, Icon, Modal, ProgressBar, Tabs } from '../src/ui';

afterEach(cleanup);

describe('date texts', () => {
  it.each([
    ['29/02/2024', '2024-02-29'],
    ['29/02/2023', null],
    ['31/02/2024', null],
    ['31/04/2024', null],
    ['1/5/2024', '2024-05-01'],
    [' 12/05/2024 ', '2024-05-12'],
    ['12/05/0999', null],
    ['12/13/2024', null],
    ['00/05/2024', null],
    ['12-05-2024', null],
  ])('parse %j', (text, iso) => expect(parseDisplayDate(text)).toBe(iso));

  it.each([
    ['1', '1'],
    ['123', '12/3'],
    ['12052024', '12/05/2024'],
    ['12-05-2024', '12/05/2024'],
    ['120520249', '12/05/2024'],
    ['', ''],
  ])('mask %j', (text, masked) => expect(maskDateInput(text)).toBe(masked));

  it('shows only YYYY-MM-DD values', () => {
    expect(toDisplayDate('2024-05-12')).toBe('12/05/2024');
    expect(toDisplayDate('2024-05-12T00:00:00Z')).toBe('');
    expect(toDisplayDate(null)).toBe('');
  });

  it('lays out a month from Sunday in whole weeks', () => {
    const may2024 = monthGrid(2024, 4); // 1 May 2024 was a Wednesday
    expect(may2024.slice(0, 4)).toEqual([null, null, null, 1]);
    expect(may2024.length % 7).toBe(0);
    expect(may2024.filter((d) => d !== null)).toHaveLength(31);
  });
});

describe('DateField', () => {
  it('passes on only real dates and restores the accepted one on leaving', () => {
    const onChange = vi.fn();
    const onValidity = vi.fn();
    const { container, rerender } = render(
      <DateField value="2024-05-12" onChange={onChange} onValidityChange={onValidity} />,
    );
    const input = container.querySelector('input')!;
    expect(input.value).toBe('12/05/2024');
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: '31022024' } });
    expect(input.value).toBe('31/02/2024');
    expect(screen.getByText('Enter a real date as DD/MM/YYYY.')).toBeTruthy();
    expect(onChange).not.toHaveBeenCalled();
    expect(onValidity).toHaveBeenLastCalledWith(false);
    fireEvent.change(input, { target: { value: '29/02/2024' } });
    expect(onChange).toHaveBeenLastCalledWith('2024-02-29');
    fireEvent.change(input, { target: { value: '' } });
    expect(onValidity).toHaveBeenLastCalledWith(false);
    expect(screen.queryByText('Enter a real date as DD/MM/YYYY.')).toBeNull();
    fireEvent.blur(input);
    expect(input.value).toBe('12/05/2024');
    rerender(<DateField value="not-a-date" />);
    expect(input.value).toBe('');
  });

  it('picks a day from the calendar', () => {
    const onChange = vi.fn();
    const { container } = render(<DateField value="2024-05-12" onChange={onChange} />);
    fireEvent.click(screen.getByTitle('Pick a date'));
    expect(screen.getByText('May 2024')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Next month'));
    fireEvent.click(screen.getByText('3'));
    expect(onChange).toHaveBeenCalledWith('2024-06-03');
    expect(container.querySelector('input')!.value).toBe('03/06/2024');
    expect(screen.queryByTitle('Next month')).toBeNull();
  });
});

describe('kit components', () => {
  it('a disabled, loading button shows the busy ring at full opacity and takes no clicks', () => {
    const onClick = vi.fn();
    const { container } = render(
      <Button disabled loading onClick={onClick} icon="plus">
        Save
      </Button>,
    );
    const button = container.querySelector('button')!;
    expect(button.disabled).toBe(true);
    expect(button.style.opacity).toBe('1');
    expect(button.style.cursor).toBe('not-allowed');
    expect(container.querySelector('[data-busy]')).toBeTruthy();
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });

  it('clamps progress and shows a tab count of 0', () => {
    const { container } = render(
      <>
        <ProgressBar value={-5} />
        <ProgressBar value={150} />
        <Tabs items={[{ value: 'a', label: 'A', count: 0 }, { value: 'b', label: 'B' }]} value="a" onChange={() => {}} />
      </>,
    );
    const bars = container.querySelectorAll<HTMLElement>('[role=progressbar]');
    expect([bars[0].style.width, bars[1].style.width]).toEqual(['0%', '100%']);
    const tabs = screen.getAllByRole('tab');
    expect(tabs[0].textContent).toBe('A0');
    expect(tabs[1].textContent).toBe('B');
  });

  it('a modal without title has no close button and closes from the backdrop', () => {
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose}>
        body
      </Modal>,
    );
    expect(screen.queryByLabelText('Close')).toBeNull();
    fireEvent.click(screen.getByText('body'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('dialog').parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a text selection dragged from the dialog onto the backdrop keeps the modal open', () => {
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose} title="Edit">
        <input aria-label="Name" defaultValue="Summer wedding" />
      </Modal>,
    );
    const backdrop = screen.getByRole('dialog').parentElement!;
    // The press starts in the field and the button is let go over the backdrop: the browser
    // sends the click to the backdrop, the common ancestor.
    fireEvent.mouseDown(screen.getByLabelText('Name'));
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    // A press that starts and ends on the backdrop still closes it.
    fireEvent.mouseDown(backdrop);
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('an unknown icon draws an empty box', () => {
    const { container } = render(<Icon name="nope" size={20} />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.childNodes).toHaveLength(0);
  });

  it('modal state changes draw at once', () => {
    const { rerender } = render(<Modal open={false} title="T" />);
    expect(screen.queryByText('T')).toBeNull();
    act(() => rerender(<Modal open title="T" />));
    expect(screen.getByLabelText('Close')).toBeTruthy();
  });
});

describe('dialogs by keyboard', () => {
  function Opener({ onClose = () => {} }: { onClose?: () => void }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button onClick={() => setOpen(true)}>Open</button>
        <ConfirmDialog
          open={open}
          title="Delete it?"
          description="For good."
          onConfirm={() => {}}
          onCancel={() => {
            onClose();
            setOpen(false);
          }}
        />
        <Modal open={false} title="Other" />
      </>
    );
  }

  it('is named and modal, keeps the focus inside, closes on Escape and gives the focus back', () => {
    const closed = vi.fn();
    render(<Opener onClose={closed} />);
    const opener = screen.getByText('Open');
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Delete it?' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.getAttribute('aria-describedby')).toBeTruthy();
    const [cancel, confirm] = [screen.getByText('Cancel').closest('button')!, screen.getByText('Confirm').closest('button')!];
    expect(document.activeElement).toBe(cancel);
    confirm.focus();
    fireEvent.keyDown(confirm, { key: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(confirm);
    fireEvent.keyDown(confirm, { key: 'Escape' });
    expect(closed).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('closes from the backdrop only for a press that began there', () => {
    const closed = vi.fn();
    render(<Opener onClose={closed} />);
    fireEvent.click(screen.getByText('Open'));
    const backdrop = screen.getByRole('dialog').parentElement!;
    fireEvent.mouseDown(screen.getByText('For good.'));
    fireEvent.click(backdrop);
    expect(closed).not.toHaveBeenCalled();
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    expect(closed).toHaveBeenCalledTimes(1);
  });
});
