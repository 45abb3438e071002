import type { DocBody, DocLine, DocListParams } from '../../api/document';
import type { Product } from '../../api/product';
import type { SalesSettings } from '../../api/settings';
import { formatMoney } from '../../utils/format';

export const TYPE_LABELS: Record<string, string> = {
  CD: '采购订货',
  CR: '采购入库',
  CT: '采购退货',
  SD: '销售订货',
  SC: '销售出库',
  ST: '销售退货',
  KI: '库存入库',
  KO: '库存出库',
  KP: '盘点差异',
  KT: '库存调拨',
  KJ: '库存调价',
};

export const SUBTITLES: Record<string, string> = {
  CD: 'PURCHASE ORDER',
  CR: 'PURCHASE RECEIPT',
  CT: 'PURCHASE RETURN',
  SD: 'SALES ORDER',
  SC: 'SALES DELIVERY',
  ST: 'SALES RETURN',
  KI: 'STOCK IN',
  KO: 'STOCK OUT',
  KT: 'STOCK TRANSFER',
  KP: 'STOCK COUNT',
  KJ: 'PRICE ADJ',
};

/** The English line of the form's header band. */
export function formSubtitle(docType: string): string {
  if (docType === 'CD') return 'PURCHASE ORDER';
  if (docType === 'CR') return 'PURCHASE RECEIPT';
  if (docType === 'SD') return 'SALES ORDER';
  return 'SALES DELIVERY';
}

export const typeLabel = (t: string) => TYPE_LABELS[t] ?? t;

export const STATUS_LABELS: Record<number, string> = { 0: '草稿', 1: '已保存', 2: '已审核', 9: '已作废' };
export const statusLabel = (s: unknown) => STATUS_LABELS[Number(s)] ?? '未知';
export const STATUS_TAG_COLORS: Record<number, string> = { 0: 'default', 1: 'blue', 2: 'green', 9: 'red' };
export const STATUS_DETAIL_COLORS: Record<number, { color: string; background: string }> = {
  0: { color: '#999', background: '#f5f5f5' },
  1: { color: '#1677ff', background: '#e6f7ff' },
  2: { color: '#52c41a', background: '#f6ffed' },
  9: { color: '#ff4d4f', background: '#fff2f0' },
};

export const isPurchaseType = (t: string) => t.startsWith('C');
export const isSalesType = (t: string) => t.startsWith('S');

/** What the partner is called on a document of this type. */
export const partnerWord = (t: string) => (isPurchaseType(t) ? '供应商' : '客户');
/** The same, spaced out for the paper-style form and detail. */
export const partnerWordSpaced = (t: string) => (isPurchaseType(t) ? '供应商' : '客  户');

/** Partner types a document of this type picks from; "both" serves either side. */
export function partnerTypesFor(docType: string): string[] {
  return isPurchaseType(docType) ? ['supplier', 'both'] : ['customer', 'both'];
}

/** Cents with halves away from zero, as the server rounds amounts. */
export function roundCents(x: number): number {
  if (!Number.isFinite(x)) return 0;
  const r = Math.round(Math.abs(x) * 100) / 100;
  return x < 0 ? -r : r;
}

const n = (v: unknown) => {
  const x = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(x) ? x : 0;
};

export const lineAmount = (qty: unknown, price: unknown) => roundCents(n(qty) * n(price));

/** Summed quantity and amount of the lines that name a product. */
export function docTotals(lines: { product_id?: string; qty?: unknown; price?: unknown }[]) {
  let qty = 0;
  let amount = 0;
  for (const l of lines) {
    if (!l.product_id) continue;
    qty += n(l.qty);
    amount += lineAmount(l.qty, l.price);
  }
  // Keep float noise (0.1 + 0.2) out of what is shown.
  return { qty: Math.round(qty * 1e6) / 1e6, amount: roundCents(amount) };
}

/** The price a chosen product starts with on a line. */
export function defaultPrice(
  p: Pick<Product, 'cost_price' | 'retail_price'>,
  docType: string,
  settings: Partial<SalesSettings> | null,
): number {
  const retail = n(p.retail_price);
  if (isPurchaseType(docType)) return settings?.flat_purchase_sell && retail > 0 ? retail : n(p.cost_price);
  return retail;
}

/** Whether the last purchase price should be asked for after a product is chosen. */
export const wantsLastPurchasePrice = (docType: string, settings: Partial<SalesSettings> | null) =>
  isPurchaseType(docType) && !!settings?.use_last_purchase_price;

export const lastPriceToast = (price: number, docNo: string) =>
  `已应用上次进货价 ¥${formatMoney(price)}（单据 ${docNo}）`;

/**
 * Which documents a list page shows: one chosen type goes as doc_type; with none chosen the page asks
 * for all of its own types at once, so total, paging and the export hold them all and no others.
 */
export function docListFilter(
  keyword: string,
  chosenType: string | undefined,
  pageTypes: string[],
): Omit<DocListParams, 'page' | 'page_size'> {
  const filter: Omit<DocListParams, 'page' | 'page_size'> = {};
  if (keyword) filter.keyword = keyword;
  if (chosenType) filter.doc_type = chosenType;
  else if (pageTypes.length === 1) filter.doc_type = pageTypes[0];
  else filter.doc_types = pageTypes.join(',');
  return filter;
}

/** Query of a list page: its filter and the page asked for. */
export function docListQuery(
  q: { page: number; page_size: number; keyword: string },
  chosenType: string | undefined,
  pageTypes: string[],
): DocListParams {
  return { page: q.page, page_size: q.page_size, ...docListFilter(q.keyword, chosenType, pageTypes) };
}

/** Which row actions a document of this status offers. */
export function docActions(status: unknown) {
  const s = Number(status);
  return {
    edit: s === 0 || s === 1,
    audit: s === 0 || s === 1,
    unaudit: s === 2,
    void: s === 2,
    remove: s === 0,
  };
}

/** A line of the editors; the product's own code and name stay with the line. */
export interface EditLine {
  key: string;
  product_id?: string;
  product_code?: string;
  product_name?: string;
  spec?: string;
  unit?: string;
  barcode?: string;
  qty: number;
  price: number;
  cost_price?: number;
  discount_rate?: number;
  discount_amount?: number;
  remark?: string;
}

let lineSeq = 0;
export const newLineKey = () => `l${++lineSeq}`;

/** An editor line from a stored document line. */
export function lineFromDoc(l: DocLine): EditLine {
  return {
    key: newLineKey(),
    product_id: l.product_id,
    product_code: l.product_code ?? '',
    product_name: l.product_name ?? '',
    spec: l.spec ?? '',
    unit: l.unit ?? '',
    barcode: l.barcode ?? '',
    qty: n(l.qty),
    price: n(l.price),
    cost_price: n(l.cost_price),
    discount_rate: n(l.discount_rate),
    discount_amount: n(l.discount_amount),
    remark: l.remark ?? '',
  };
}

/** A line's product fields taken from a chosen product. */
export function applyProduct(
  line: EditLine,
  p: Product,
  docType: string,
  settings: Partial<SalesSettings> | null,
): EditLine {
  return {
    ...line,
    product_id: p.id,
    product_code: p.product_code,
    product_name: p.product_name,
    spec: p.spec ?? '',
    cost_price: n(p.cost_price),
    price: defaultPrice(p, docType, settings),
  };
}

function lineBody(l: EditLine, docType: string): Record<string, unknown> {
  const body: Record<string, unknown> = {
    product_id: l.product_id,
    product_code: l.product_code ?? '',
    product_name: l.product_name ?? '',
    spec: l.spec ?? '',
    unit: l.unit ?? '',
    qty: n(l.qty),
    price: n(l.price),
    // Bought goods cost what the line pays for them; the product card's cost is only where a new
    // line's price starts.
    cost_price: isPurchaseType(docType) ? n(l.price) : n(l.cost_price),
  };
  if (l.barcode) body.barcode = l.barcode;
  if (l.discount_rate) body.discount_rate = n(l.discount_rate);
  if (l.discount_amount) body.discount_amount = n(l.discount_amount);
  if (l.remark) body.remark = l.remark;
  return body;
}

export interface DocHead {
  doc_date: string;
  partner_id?: string;
  partner_name?: string;
  warehouse_id?: string;
  warehouse_name?: string;
  remark?: string;
}

/**
 * Checks a document before it is sent and builds its body: a partner and a
 * warehouse are needed, and rows without a product are left out.
 */
export function buildDocBody(
  docType: string,
  head: DocHead,
  lines: EditLine[],
  status: number,
  emptyLinesText = '请添加商品明细',
): { error: string } | { body: DocBody } {
  if (!head.partner_id) return { error: `请选择${partnerWord(docType)}` };
  if (!head.warehouse_id) return { error: '请选择仓库' };
  const kept = lines.filter((l) => !!l.product_id);
  if (kept.length === 0) return { error: emptyLinesText };
  return {
    body: {
      doc_type: docType,
      doc_date: head.doc_date,
      partner_id: head.partner_id,
      partner_name: head.partner_name ?? '',
      warehouse_id: head.warehouse_id,
      warehouse_name: head.warehouse_name ?? '',
      remark: head.remark ?? '',
      status,
      lines: kept.map((l) => lineBody(l, docType)),
    },
  };
}

export const MALL_TYPES = ['CD', 'CR', 'CT', 'SD', 'SC', 'ST'];

/** A cart line of the shopping-style entry. */
export interface CartLine {
  product_id: string;
  product_code: string;
  product_name: string;
  spec: string;
  qty: number;
  price: number;
  cost_price: number;
}

/** Adds one of a product to the cart: a new line of 1, or one more on its line. */
export function addToCart(cart: CartLine[], line: CartLine): CartLine[] {
  const i = cart.findIndex((l) => l.product_id === line.product_id);
  if (i < 0) return [...cart, line];
  return cart.map((l, j) => (j === i ? { ...l, qty: l.qty + 1 } : l));
}

/** Sets a line's quantity; 0 or less takes the line out. */
export function setCartQty(cart: CartLine[], productId: string, qty: number): CartLine[] {
  if (!(qty > 0)) return cart.filter((l) => l.product_id !== productId);
  return cart.map((l) => (l.product_id === productId ? { ...l, qty } : l));
}

/** A cart line as a document line: no unit, the cart's price and cost. */
export function cartLineBody(l: CartLine): EditLine {
  return {
    key: l.product_id,
    product_id: l.product_id,
    product_code: l.product_code,
    product_name: l.product_name,
    spec: l.spec,
    unit: '',
    qty: l.qty,
    price: l.price,
    cost_price: l.cost_price,
  };
}
