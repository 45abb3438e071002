import type { Member } from '../../api/member';
import type { CartLineBody, PaymentBody, PosTransactionLine } from '../../api/pos';
import type { Product } from '../../api/product';
import { formatMoney } from '../../utils/format';
import { showStamp, stampMoment } from '../../utils/time';

/** Name of the stored-value payment method; the server recognises it by this text. */
export const STORED_VALUE = '储值卡';
/** Name of the cash payment method; change is given only in cash. */
export const CASH = '现金';
/** 100 points are worth one unit of money. */
export const POINTS_PER_YUAN = 100;

export interface CartItem {
  product_id: string;
  product_code: string;
  product_name: string;
  barcode: string;
  spec: string;
  unit: string;
  qty: number;
  /** The price charged: the retail price, or the member price while a member is attached. */
  sell_price: number;
  cost_price: number;
  /** The product's retail price. */
  retail_price: number;
  /** The product's member price; 0 when it has none. */
  member_price: number;
}

export interface PaymentEntry {
  method_id: string;
  method_name: string;
  amount: number;
}

/** Rounds money to cents, halves away from zero, the way the server rounds line amounts. */
export function roundTwo(x: number): number {
  const n = x * 100;
  return (n < 0 ? -Math.round(-n) : Math.round(n)) / 100;
}

/** A cart line for a product at its retail price; `priced` moves it to the member price. */
export function itemOf(p: Product, barcode = ''): CartItem {
  const retail = Number(p.retail_price) || 0;
  const member = Number(p.member_price) || 0;
  return {
    product_id: p.id,
    product_code: p.product_code ?? '',
    product_name: p.product_name ?? '',
    barcode,
    spec: p.spec ?? '',
    unit: '',
    qty: 1,
    sell_price: retail,
    cost_price: Number(p.cost_price) || 0,
    retail_price: retail,
    member_price: member > 0 ? member : 0,
  };
}

/**
 * The cart as charged: a member pays a product's member price where one is set (above 0), everyone
 * else the retail price. The server stores the price it is sent, so this is the price of the sale.
 */
export function priced(cart: CartItem[], member: Pick<Member, 'id'> | null): CartItem[] {
  return cart.map((c) => {
    const price = member && c.member_price > 0 ? c.member_price : c.retail_price;
    return price === c.sell_price ? c : { ...c, sell_price: price };
  });
}

/** Adds one of a product: a product already in the cart gets its quantity raised instead of a new line. */
export function addToCart(cart: CartItem[], item: CartItem): CartItem[] {
  const i = cart.findIndex((c) => c.product_id === item.product_id);
  if (i < 0) return [...cart, item];
  return cart.map((c, k) => (k === i ? { ...c, qty: c.qty + item.qty, barcode: c.barcode || item.barcode } : c));
}

/** Sets a line's quantity; zero or less, or a value that is not a number, removes the line. */
export function setQty(cart: CartItem[], productId: string, qty: number): CartItem[] {
  if (!Number.isFinite(qty) || qty <= 0) return cart.filter((c) => c.product_id !== productId);
  return cart.map((c) => (c.product_id === productId ? { ...c, qty } : c));
}

export const lineAmount = (c: { qty: number; sell_price: number }) => roundTwo(c.qty * c.sell_price);

export function cartTotals(cart: CartItem[]) {
  let qty = 0;
  let amount = 0;
  for (const c of cart) {
    qty += c.qty;
    amount += lineAmount(c);
  }
  return { qty, amount: roundTwo(amount) };
}

/** Points a member may redeem: within the balance and never worth more than the bill. */
export function maxRedeemablePoints(member: Member | null, total: number): number {
  if (!member) return 0;
  const balance = Math.max(0, Math.floor(Number(member.points_balance) || 0));
  const byBill = Math.max(0, Math.floor(roundTwo(total) * POINTS_PER_YUAN));
  return Math.min(balance, byBill);
}

/** What is left to pay after the points discount. */
export const amountDue = (total: number, pointsUsed: number) =>
  Math.max(0, roundTwo(total - pointsUsed / POINTS_PER_YUAN));

export interface Settlement {
  /** Sum of what was tendered. */
  tendered: number;
  /** Still to pay (0 once covered). */
  remaining: number;
  /** Change handed back; only cash can give change. */
  change: number;
  /** Why the payments cannot be accepted, or '' when they can. */
  problem: string;
  /** Payment lines for the server, change booked on the cash line. */
  payments: PaymentBody[];
}

/**
 * Checks the payments against what is due. Non-cash payments may not exceed what is due (no change
 * comes back on a card or on stored value); cash covers the rest and its surplus is the change.
 * Stored value may not exceed the member's balance.
 */
export function settle(due: number, entries: PaymentEntry[], member: Member | null): Settlement {
  const used = entries.filter((e) => Number(e.amount) > 0);
  const tendered = roundTwo(used.reduce((s, e) => s + Number(e.amount), 0));
  const nonCash = roundTwo(used.filter((e) => e.method_name !== CASH).reduce((s, e) => s + Number(e.amount), 0));
  const stored = roundTwo(used.filter((e) => e.method_name === STORED_VALUE).reduce((s, e) => s + Number(e.amount), 0));
  const change = Math.max(0, roundTwo(tendered - due));
  const remaining = Math.max(0, roundTwo(due - tendered));
  let problem = '';
  if (entries.some((e) => Number(e.amount) < 0)) problem = '支付金额不能为负';
  else if (stored > 0 && !member) problem = '储值卡支付需要先选择会员';
  else if (member && stored > roundTwo(Number(member.stored_balance) || 0)) problem = '储值余额不足';
  else if (nonCash > due) problem = '非现金支付不能超过应收金额';
  else if (remaining > 0) problem = `还需支付 ¥${remaining.toFixed(2)}`;
  else if (due > 0 && used.length === 0) problem = '请输入支付金额';
  let changeLeft = change;
  const payments: PaymentBody[] = used.map((e) => {
    const give = e.method_name === CASH ? Math.min(changeLeft, Number(e.amount)) : 0;
    changeLeft = roundTwo(changeLeft - give);
    const line: PaymentBody = { method_name: e.method_name, amount: Number(e.amount), change_amount: roundTwo(give) };
    if (e.method_id) line.method_id = e.method_id;
    return line;
  });
  // A bill that points cover entirely still needs one payment line for the server.
  if (payments.length === 0 && due === 0) payments.push({ method_name: CASH, amount: 0, change_amount: 0 });
  return { tendered, remaining, change, problem, payments };
}

export function cartBody(cart: CartItem[]): CartLineBody[] {
  return cart.map(({ retail_price: _r, member_price: _m, ...c }) => ({ ...c }));
}

/** A parked cart as the text the server keeps; the member rides along so resuming restores them. */
export function packCart(cart: CartItem[]): string {
  return JSON.stringify(cart);
}

/** Reads a parked cart back; anything unreadable gives an empty cart instead of a broken page. */
export function unpackCart(text: string): CartItem[] {
  try {
    const raw = JSON.parse(text);
    if (!Array.isArray(raw)) return [];
    return raw
      .filter((r) => r && typeof r === 'object' && typeof r.product_id === 'string' && r.product_id)
      .map((r) => ({
        product_id: String(r.product_id),
        product_code: String(r.product_code ?? ''),
        product_name: String(r.product_name ?? ''),
        barcode: String(r.barcode ?? ''),
        spec: String(r.spec ?? ''),
        unit: String(r.unit ?? ''),
        qty: Number(r.qty) > 0 ? Number(r.qty) : 1,
        sell_price: Number(r.sell_price) || 0,
        cost_price: Number(r.cost_price) || 0,
        // Carts parked before member prices were kept charge what they were parked with.
        retail_price: Number(r.retail_price ?? r.sell_price) || 0,
        member_price: Number(r.member_price) > 0 ? Number(r.member_price) : 0,
      }));
  } catch {
    return [];
  }
}

/**
 * A held order's lines and what its customer will pay: a cart parked with a member is charged at
 * member prices when it is taken back, so its sum is the member-priced one.
 */
export function pendingTotals(p: { cart_data: string; member_id?: string | null }) {
  const items = unpackCart(p.cart_data);
  const withMember = p.member_id && p.member_id !== '0' ? { id: p.member_id } : null;
  return { items, ...cartTotals(priced(items, withMember)) };
}

/** The sale in progress that the till keeps across a reload. */
export interface KeptSale {
  cart: CartItem[];
  member_id: string;
  warehouse_id: string;
  points_used: number;
}

/** Text of a kept sale. */
export function packSale(sale: KeptSale): string {
  return JSON.stringify({ ...sale, cart: JSON.parse(packCart(sale.cart)) });
}

/** Reads a kept sale back; anything unreadable gives an empty sale. */
export function unpackSale(text: string | null): KeptSale {
  const empty: KeptSale = { cart: [], member_id: '', warehouse_id: '', points_used: 0 };
  if (!text) return empty;
  try {
    const raw = JSON.parse(text);
    if (!raw || typeof raw !== 'object') return empty;
    return {
      cart: unpackCart(JSON.stringify(raw.cart ?? [])),
      member_id: typeof raw.member_id === 'string' ? raw.member_id : '',
      warehouse_id: typeof raw.warehouse_id === 'string' ? raw.warehouse_id : '',
      points_used: Math.max(0, Math.floor(Number(raw.points_used) || 0)),
    };
  } catch {
    return empty;
  }
}

export interface RefundPick {
  line_no: number;
  product_id: string;
  product_name: string;
  sold: number;
  sell_price: number;
  cost_price: number;
  qty: number;
}

/** Refund choices of a sale, one per line, nothing chosen yet. */
export function refundPicks(lines: PosTransactionLine[] | null | undefined): RefundPick[] {
  return (lines ?? []).map((l) => ({
    line_no: l.line_no,
    product_id: l.product_id,
    product_name: l.product_name || l.product_code || l.product_id,
    sold: Number(l.qty) || 0,
    sell_price: Number(l.sell_price) || 0,
    cost_price: Number(l.cost_price) || 0,
    qty: 0,
  }));
}

/** The refund lines to send: chosen lines only, each capped at what was sold. */
export function refundLines(picks: RefundPick[]) {
  return picks
    .filter((p) => p.qty > 0)
    .map((p) => ({ product_id: p.product_id, qty: Math.min(p.qty, p.sold), sell_price: p.sell_price, cost_price: p.cost_price }));
}

export const refundTotal = (picks: RefundPick[]) =>
  roundTwo(refundLines(picks).reduce((s, l) => s + roundTwo(l.qty * l.sell_price), 0));

/** A till row's stamp (UTC, the table default) as a moment, or null when unreadable. */
export function stampMs(value: unknown): number | null {
  return stampMoment(value, 'utc');
}

/** A till row's stamp shown in local time. */
export function stampText(value: unknown): string {
  return showStamp('pos_transaction', 'created_at', value);
}

/**
 * Rows of a newest-first list whose stamp falls in [from, to) (epoch ms). Reports whether an older
 * row was seen, so a caller walking the pages knows it can stop.
 */
export function withinRange<T extends { created_at?: string }>(rows: T[], from: number, to: number) {
  const kept: T[] = [];
  let passed = false;
  for (const r of rows) {
    const t = stampMs(r.created_at);
    if (t === null) continue;
    if (t < from) passed = true;
    else if (t < to) kept.push(r);
  }
  return { kept, passed };
}

/**
 * What a refund of goods worth `goods` (their line amounts) gives back, as its sale was paid: the share of
 * the money the sale took (its payments less change; a discount and redeemed points were never money)
 * that the goods are of the sale's line amounts, and of that the stored-value share, which goes back onto
 * the member's card; the rest is paid out. The server settles the cents over all of a sale's refunds, so
 * the figures it answers are what was given back; these are what the cashier sees before sending.
 */
export function refundMoney(
  sale: { total_amount?: number; paid_amount?: number } | null | undefined,
  payments: { method_name?: string; amount?: number; change_amount?: number }[] | null | undefined,
  goods: number,
): { money: number; stored: number; paid: number } {
  const total = roundTwo(Number(sale?.total_amount) || 0);
  const taken = Math.max(0, roundTwo(Number(sale?.paid_amount) || 0));
  const storedTaken = Math.min(
    taken,
    roundTwo(
      (payments ?? [])
        .filter((p) => p.method_name === STORED_VALUE)
        .reduce((s, p) => s + Math.max(0, roundTwo((Number(p.amount) || 0) - (Number(p.change_amount) || 0))), 0),
    ),
  );
  const share = total > 0 ? Math.min(1, Math.max(0, goods / total)) : 0;
  const money = roundTwo(taken * share);
  const stored = Math.min(money, roundTwo(storedTaken * share));
  return { money, stored, paid: roundTwo(money - stored) };
}

/**
 * What the cashier is told after a refund: the money it gave back (its line amounts less the part its
 * sale never took in money, the refund's discount amount) and, when part of it went back onto the
 * member's stored value, that part and the money to hand back, which is what the refund's paid amount
 * holds.
 */
export function refundText(
  refund: { total_amount?: number; discount_amount?: number; paid_amount?: number } | null | undefined,
  fallback: number,
): string {
  const total = roundTwo(Number(refund?.total_amount ?? fallback) || 0);
  const money = roundTwo(total - (Number(refund?.discount_amount) || 0));
  const paid = roundTwo(Number(refund?.paid_amount ?? money) || 0);
  const stored = roundTwo(money - paid);
  if (stored <= 0) return `退货成功，退款 ¥${formatMoney(money)}`;
  return `退货成功，退款 ¥${formatMoney(money)}：¥${formatMoney(stored)} 退回会员储值，应退 ¥${formatMoney(paid)}`;
}
