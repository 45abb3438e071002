/**
 * The colours of what a figure or a state says, alike in the light and the dark theme (the colours
 * that differ by theme are the --tq-* variables of styles.css): below zero or failed, above zero or
 * fine, something to look at, running low, a price, what is due and the change handed back.
 */
export const TONE = {
  danger: '#ff4d4f',
  success: '#52c41a',
  warning: '#faad14',
  caution: '#fa8c16',
  price: '#f5222d',
  due: '#cf1322',
  change: '#3f8600',
} as const;
