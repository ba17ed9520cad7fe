// Turns any failure into one display text.

export type AppError = { kind: string; message: string };

export function isAppError(value: unknown): value is AppError {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as AppError).kind === 'string' &&
    typeof (value as AppError).message === 'string'
  );
}

export function errorKind(error: unknown): string | undefined {
  return isAppError(error) ? error.kind : undefined;
}

export function errorMessage(error: unknown, fallback = 'Unknown error'): string {
  if (error === null || error === undefined) return fallback;
  if (typeof error === 'string') return error || fallback;
  if (isAppError(error) || error instanceof Error) return error.message || fallback;
  if (typeof error === 'object') {
    const o = error as Record<string, unknown>;
    if (typeof o.message === 'string' && o.message) return o.message;
    if (typeof o.kind === 'string' && o.kind) return o.kind;
    try {
      return JSON.stringify(error) ?? fallback;
    } catch {
      return fallback;
    }
  }
  return String(error) || fallback;
}
