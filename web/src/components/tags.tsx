import { Tag } from 'antd';

/** 启用/停用 of a partner, warehouse or payment method. */
export function ActiveTag({ value }: { value: unknown }) {
  return Number(value) === 1 ? <Tag color="green">启用</Tag> : <Tag color="red">停用</Tag>;
}

/** 正常/停用 of a product. */
export function ProductStatusTag({ value }: { value: unknown }) {
  return Number(value) === 1 ? <Tag color="green">正常</Tag> : <Tag color="red">停用</Tag>;
}

/** "-" for an empty value. */
export const orDash = (v: unknown): string => (v === null || v === undefined || v === '' ? '-' : String(v));
