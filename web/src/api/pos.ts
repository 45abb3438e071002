import { client } from './client';
import type { PageData, Product } from './product';

/** A till sale or refund as stored; identifiers are decimal strings. */
export interface PosTransaction {
  id: string;
  tenant_id?: string;
  txn_no: string;
  store_id?: string | null;
  warehouse_id: string;
  cashier_id?: string | null;
  member_id?: string | null;
  shift_id?: string | null;
  txn_type: 'sale' | 'refund' | string;
  total_qty: number;
  total_amount: number;
  discount_amount: number;
  paid_amount: number;
  points_used: number;
  points_earned: number;
  ref_txn_no?: string | null;
  remark?: string | null;
  device_id?: string | null;
  created_at: string;
}

export interface PosTransactionLine {
  id: string;
  txn_no: string;
  line_no: number;
  product_id: string;
  product_code?: string | null;
  product_name?: string | null;
  barcode?: string | null;
  spec?: string | null;
  unit?: string | null;
  qty: number;
  original_price: number;
  sell_price: number;
  amount: number;
  cost_price: number;
  discount_rate?: number;
}

export interface PosPayment {
  id: string;
  txn_no: string;
  method_id?: string | null;
  method_name: string;
  amount: number;
  change_amount: number;
}

export interface TransactionDetail {
  transaction: PosTransaction;
  lines: PosTransactionLine[] | null;
  payments: PosPayment[] | null;
}

export interface CartLineBody {
  product_id: string;
  product_code: string;
  product_name: string;
  barcode: string;
  spec: string;
  unit: string;
  qty: number;
  sell_price: number;
  cost_price: number;
}

export interface PaymentBody {
  /** Left out when the method is not one of the tenant's rows (an empty identifier does not bind). */
  method_id?: string;
  method_name: string;
  amount: number;
  change_amount: number;
}

export interface CheckoutBody {
  warehouse_id: string;
  member_id?: string;
  shift_id?: string;
  points_used?: number;
  discount_amount?: number;
  remark?: string;
  device_id?: string;
  lines: CartLineBody[];
  payments: PaymentBody[];
}

export interface RefundBody {
  ref_txn_no: string;
  warehouse_id: string;
  shift_id?: string;
  remark?: string;
  device_id?: string;
  lines: { product_id: string; qty: number; sell_price: number; cost_price: number }[];
}

export interface PosShift {
  id: string;
  shift_no: string;
  cashier_id: string;
  cashier_name?: string | null;
  store_id?: string | null;
  start_time: string;
  end_time?: string | null;
  status: number;
  total_sales: number;
  total_refunds: number;
  total_txn_count: number;
  cash_expected: number;
  cash_actual?: number | null;
  cash_diff?: number | null;
  remark?: string | null;
  device_id?: string | null;
  created_at?: string;
  /** Cash in the drawer at the start; null for a shift opened before shifts kept it. */
  opening_float?: number | null;
}

export interface PosPendingOrder {
  id: string;
  pending_no: string;
  cashier_id?: string | null;
  member_id?: string | null;
  cart_data: string;
  remark?: string | null;
  created_at: string;
}

export interface TransactionQuery {
  page: number;
  page_size: number;
  txn_type?: string;
  cashier_id?: string;
  member_id?: string;
}

export const checkout = (body: CheckoutBody) => client.post<PosTransaction>('/pos/checkout', body);
export const refund = (body: RefundBody) => client.post<PosTransaction>('/pos/refund', body);
export const listTransactions = (params: TransactionQuery) =>
  client.get<PageData<PosTransaction>>('/pos/transactions', { params });
export const getTransaction = (txnNo: string) =>
  client.get<TransactionDetail>(`/pos/transactions/${encodeURIComponent(txnNo)}`);

export const startShift = (body: { cashier_name?: string; store_id?: string; device_id?: string; opening_float?: number }) =>
  client.post<PosShift>('/pos/shift/start', body);
export const endShift = (id: string, body: { cash_actual: number; remark?: string; opening_float?: number }) =>
  client.post<PosShift>(`/pos/shift/end/${id}`, body);
export const getCurrentShift = () => client.get<PosShift>('/pos/shift/current');
export const listShifts = (params: { page: number; page_size: number; cashier_id?: string }) =>
  client.get<PageData<PosShift>>('/pos/shifts', { params });

export const createPending = (body: { member_id?: string; cart_data: string; remark?: string; device_id?: string }) =>
  client.post<PosPendingOrder>('/pos/pending', body);
export const listPending = () => client.get<PosPendingOrder[] | null>('/pos/pending');
export const deletePending = (id: string) => client.delete<null>(`/pos/pending/${id}`);

/** The product that carries a barcode (its main code or an extra one). */
export const findProductByBarcode = (barcode: string) =>
  client.get<Product>(`/products/by-barcode/${encodeURIComponent(barcode)}`);
