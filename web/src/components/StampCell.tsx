import type { ReactNode } from 'react';
import { showStamp, type StampField, type StampKind } from '../utils/time';

/**
 * A stamp in local time on two short lines (date, then time), for lists that must keep all their
 * columns in view on a 1024 px screen.
 */
export function StampCell({ text }: { text: string }): ReactNode {
  const m = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})$/.exec(text);
  if (!m) return text;
  return (
    <span className="tq-stamp">
      <span>{m[1]}</span>
      <span>{m[2]}</span>
    </span>
  );
}

/** A table cell renderer of a stamp field in the two-line form. */
export function compactStampCell<K extends StampKind>(kind: K, field: StampField<K>) {
  return (value: unknown) => <StampCell text={showStamp(kind, field, value)} />;
}
