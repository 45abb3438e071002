import type { Partner, PartnerCategory } from '../../api/partner';

export const PARTNER_TYPES = [
  { value: 'supplier', label: '供应商' },
  { value: 'customer', label: '客户' },
  { value: 'both', label: '供应商/客户' },
];

/** The label of a partner type; an unknown type is shown as stored. */
export function partnerTypeLabel(t: string | null | undefined): string {
  return PARTNER_TYPES.find((p) => p.value === t)?.label ?? (t ?? '');
}

export interface PartnerFormValues {
  partner_name?: string;
  partner_type?: string;
  category_id?: string | null;
  short_name?: string;
  credit_code?: string;
  remark?: string;
}

const text = (v: unknown): string => (v === undefined || v === null ? '' : String(v));

// Every key the server's partner body knows; an update overwrites each of them.
const BODY_KEYS = [
  'partner_name',
  'short_name',
  'partner_type',
  'category_id',
  'category_name',
  'credit_code',
  'license_no',
  'business_scope',
  'remark',
] as const;

/**
 * Body of a partner create or update. The server clears every field an update
 * does not carry, so the stored row goes along under the form's values, and the
 * chosen category's name travels with its identifier.
 */
export function partnerBody(
  row: Partner | null,
  v: PartnerFormValues,
  categories: PartnerCategory[],
): Record<string, unknown> {
  const merged: Record<string, unknown> = {};
  for (const k of BODY_KEYS) merged[k] = text(row?.[k]);
  for (const [k, val] of Object.entries(v)) {
    if ((BODY_KEYS as readonly string[]).includes(k)) merged[k] = text(val);
  }
  const catId = text(merged.category_id);
  if (!catId) {
    merged.category_id = null;
    merged.category_name = '';
  } else {
    merged.category_id = catId;
    const cat = categories.find((c) => c.id === catId);
    if (cat) merged.category_name = cat.category_name;
    else if (catId !== text(row?.category_id)) merged.category_name = '';
  }
  if (!merged.partner_type) merged.partner_type = 'customer';
  return merged;
}
