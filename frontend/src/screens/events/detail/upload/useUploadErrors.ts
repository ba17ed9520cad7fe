// The failures the upload tab lists until they are dismissed, the newest first.
import { useCallback, useState } from 'react';
import { failureText, pushError } from '../uploader';

export function useUploadErrors() {
  const [errors, setErrors] = useState<string[]>([]);
  const add = useCallback((e: unknown) => {
    const text = failureText(e);
    console.error('[PhotoUploader]', text);
    setErrors((list) => pushError(list, text));
  }, []);
  const dismiss = useCallback((index: number) => setErrors((list) => list.filter((_, k) => k !== index)), []);
  return { errors, add, dismiss };
}
