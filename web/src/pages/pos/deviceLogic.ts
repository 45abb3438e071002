import type { ReceiptTemplate, StorePriceRule, WeighResult } from '../../api/devices';
import type { SalesSettings } from '../../api/settings';
import { roundTwo, type CartItem } from './posLogic';

/** Kilograms in one unit of each scale unit. */
const KG_PER_UNIT: Record<string, number> = { kg: 1, g: 0.001, lb: 0.45359237, oz: 0.028349523125 };

/**
 * The quantity in kilograms a scale reading gives a weighed line: to three decimals, null while the
 * scale is unsteady, for an unknown unit or for nothing on the pan.
 */
export function weighedQty(r: WeighResult | null | undefined): number | null {
  if (!r || !r.stable) return null;
  const per = KG_PER_UNIT[String(r.unit).toLowerCase()];
  const w = Number(r.weight);
  if (per === undefined || !Number.isFinite(w) || w <= 0) return null;
  const kg = Math.round(w * per * 1000) / 1000;
  return kg > 0 ? kg : null;
}

/**
 * The printer a finished sale is printed on without asking: the till's own choice when there is one,
 * else the shop's default printer; none unless the shop turned automatic printing on.
 */
export function autoPrintTarget(settings: Pick<SalesSettings, 'pos_auto_print' | 'pos_default_printer'> | null, chosen: string): string {
  if (!settings?.pos_auto_print) return '';
  return chosen || settings.pos_default_printer || '';
}

/** The store price of each product that has a rule, by product identifier. */
export function storePrices(rules: StorePriceRule[] | null | undefined): Map<string, number> {
  const out = new Map<string, number>();
  for (const r of rules ?? []) {
    const p = Number(r.price);
    if (r.product_id && Number.isFinite(p)) out.set(r.product_id, p);
  }
  return out;
}

/** A quantity as the receipt shows it: whole numbers bare, weighed ones with up to three decimals. */
export function qtyText(qty: number): string {
  return Number.isInteger(qty) ? String(qty) : String(Math.round(qty * 1000) / 1000);
}

export interface ReceiptView {
  title: string;
  header: string[];
  lines: { name: string; qty: string; amount: string }[];
  totals: [string, string][];
  footer: string;
}

/** The till's own printable receipt of a sale just rung up, for when the receipt printer fails. */
export function receiptView(
  tpl: Partial<ReceiptTemplate> | null,
  sale: { txn_no: string; time: string; cashier: string; member?: string; paid: number; change: number; discount: number },
  cart: CartItem[],
): ReceiptView {
  const header = [`单号: ${sale.txn_no}`, `时间: ${sale.time}`];
  if (tpl?.show_operator !== false) header.push(`收银: ${sale.cashier}`);
  if (sale.member && tpl?.show_member !== false) header.push(`会员: ${sale.member}`);
  let subtotal = 0;
  const lines = cart.map((c) => {
    const amount = roundTwo(c.qty * c.sell_price);
    subtotal += amount;
    return { name: c.product_name, qty: qtyText(c.qty), amount: amount.toFixed(2) };
  });
  subtotal = roundTwo(subtotal);
  const totals: [string, string][] = [['小计', subtotal.toFixed(2)]];
  if (sale.discount > 0) totals.push(['优惠', `-${sale.discount.toFixed(2)}`]);
  totals.push(['合计', `¥${roundTwo(subtotal - Math.max(0, sale.discount)).toFixed(2)}`]);
  totals.push(['实收', sale.paid.toFixed(2)]);
  if (sale.change > 0) totals.push(['找零', sale.change.toFixed(2)]);
  return {
    title: tpl?.title || tpl?.shop_name || '',
    header,
    lines,
    totals,
    footer: tpl?.footer || '谢谢惠顾，欢迎再次光临！',
  };
}
