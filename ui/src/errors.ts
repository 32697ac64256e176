export const GENERIC_ERROR = '操作失败，请重试';

// The text shown for a failed call: the reason itself when it is a text, else its message.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return GENERIC_ERROR;
}
