// Opens the page's own file picker over whatever the page shows, in a React root of its own, so
// that any caller of the dialog plugin can await it as it awaits the desktop's dialog.
import { createRoot } from 'react-dom/client';
import { FilePicker, type ListFolder, type PickerAnswer, type PickerOptions } from './FilePicker';

export function openPagePicker(options: PickerOptions, list: ListFolder): Promise<PickerAnswer> {
  return new Promise((resolve) => {
    const host = document.createElement('div');
    host.dataset.picker = '';
    document.body.appendChild(host);
    const root = createRoot(host);
    let settled = false;
    const done = (answer: PickerAnswer) => {
      if (settled) return;
      settled = true;
      // Gone from the page at once; unmounted once React has finished handling this event.
      host.remove();
      setTimeout(() => root.unmount());
      resolve(answer);
    };
    root.render(<FilePicker options={options} list={list} onDone={done} />);
  });
}
