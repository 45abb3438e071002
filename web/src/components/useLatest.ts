import { useRef } from 'react';

/**
 * A ref that always holds the latest value of a render: an effect that runs on some other change
 * (a new type set, the dialog opening) calls the current function through it without rerunning
 * whenever that function is made anew.
 */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
