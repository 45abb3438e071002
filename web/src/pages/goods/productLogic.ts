import type { CategoryNode, Product } from '../../api/product';

export const NATURE_OPTIONS = [
  { value: 'quantity', label: '数量品' },
  { value: 'weight', label: '称重品' },
  { value: 'pricing', label: '计价品' },
  { value: 'service', label: '服务项' },
];

export interface CategoryOption {
  value: string;
  label: string;
}

/** The category tree as one list, depth first, each entry labelled with its path of names. */
export function flattenCategoryTree(nodes: CategoryNode[] | null | undefined, prefix: string[] = []): CategoryOption[] {
  const out: CategoryOption[] = [];
  const seen = new Set<string>();
  const walk = (list: CategoryNode[] | null | undefined, path: string[]) => {
    for (const n of list ?? []) {
      // Rows that arrive by synchronisation could loop; show each category once.
      if (seen.has(n.id)) continue;
      seen.add(n.id);
      const own = [...path, n.category_name];
      out.push({ value: n.id, label: own.join(' / ') });
      walk(n.children, own);
    }
  };
  walk(nodes, prefix);
  return out;
}

/** The product nature kept in the product's extra fields; empty when unreadable. */
export function readNature(extra: string | null | undefined): string | undefined {
  if (!extra) return undefined;
  try {
    const obj = JSON.parse(extra) as unknown;
    if (obj && typeof obj === 'object' && !Array.isArray(obj)) {
      const v = (obj as Record<string, unknown>).product_nature;
      return typeof v === 'string' && v ? v : undefined;
    }
  } catch {
    /* not JSON: no nature */
  }
  return undefined;
}

/** Values of the product form, as the form holds them. */
export interface ProductFormValues {
  product_code?: string;
  product_name?: string;
  spec?: string;
  product_nature?: string;
  category_id?: string | null;
  brand_id?: string | null;
  unit_id?: string | null;
  batch_enabled?: number;
  cost_price?: number | null;
  retail_price?: number | null;
  member_price?: number | null;
  wholesale_price?: number | null;
  min_stock?: number | null;
  max_stock?: number | null;
  shelf_life_days?: number | string | null;
  barcodes?: string[];
  init_stock?: { warehouse_id?: string; qty?: number }[];
}

const num = (v: unknown): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : 0;
  return Number.isFinite(n) ? n : 0;
};
const id = (v: unknown): string | null => (v === undefined || v === null || v === '' ? null : String(v));
const text = (v: unknown): string => (v === undefined || v === null ? '' : String(v));
const days = (v: unknown): number | null => {
  const n = num(v);
  return n > 0 ? Math.trunc(n) : null;
};

/** The edit form's starting values, read from the stored row. */
export function productFormValues(row: Product): ProductFormValues {
  return {
    product_code: row.product_code,
    product_name: row.product_name,
    spec: row.spec ?? undefined,
    product_nature: readNature(row.extra_fields),
    category_id: row.category_id ?? undefined,
    brand_id: row.brand_id ?? undefined,
    unit_id: row.unit_id ?? undefined,
    batch_enabled: Number(row.batch_enabled ?? 0),
    cost_price: row.cost_price,
    retail_price: row.retail_price,
    member_price: row.member_price,
    wholesale_price: row.wholesale_price,
    min_stock: row.min_stock,
    max_stock: row.max_stock,
    shelf_life_days: days(row.shelf_life_days),
  };
}

function shownFields(v: ProductFormValues) {
  const fields: Record<string, unknown> = {
    product_name: text(v.product_name),
    spec: text(v.spec),
    product_nature: text(v.product_nature),
    category_id: id(v.category_id),
    brand_id: id(v.brand_id),
    unit_id: id(v.unit_id),
    batch_enabled: num(v.batch_enabled),
    cost_price: num(v.cost_price),
    retail_price: num(v.retail_price),
    member_price: num(v.member_price),
    wholesale_price: num(v.wholesale_price),
    min_stock: num(v.min_stock),
    max_stock: num(v.max_stock),
  };
  // The server reads the shelf life as a plain integer; no shelf life is the key left out.
  const shelf = days(v.shelf_life_days);
  if (shelf !== null) fields.shelf_life_days = shelf;
  return fields;
}

/** Body of a new product; opening stock goes along only while the books are not opened. */
export function productCreateBody(v: ProductFormValues, booksOpened: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = {
    product_code: text(v.product_code).trim(),
    ...shownFields(v),
    barcodes: (v.barcodes ?? []).map((b) => text(b).trim()).filter((b) => b !== ''),
  };
  if (!booksOpened) {
    body.init_stock = (v.init_stock ?? [])
      .filter((r) => r && r.warehouse_id)
      .map((r) => ({ warehouse_id: String(r.warehouse_id), qty: num(r.qty) }));
  }
  return body;
}

/**
 * Body of a product update. The server overwrites every field it is not sent,
 * so the stored row goes along under the form's values: the short name, status
 * and anything else the form does not show stay as they are.
 */
export function productUpdateBody(row: Product, v: ProductFormValues): Record<string, unknown> {
  return {
    short_name: text(row.short_name),
    status: Number(row.status ?? 1),
    ...shownFields({ ...productFormValues(row), ...v }),
  };
}

/** Body of a new category: the root level is the text "0", a child carries its parent's identifier. */
export function categoryCreateBody(name: string, sortOrder: number | null | undefined, parentId: string | null) {
  return { category_name: name, sort_order: Number(sortOrder ?? 0), parent_id: parentId ?? '0' };
}

/** Body of a category update: name and order only, so this page never moves a category. */
export function categoryUpdateBody(name: string, sortOrder: number | null | undefined) {
  return { category_name: name, sort_order: Number(sortOrder ?? 0) };
}
