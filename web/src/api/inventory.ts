import { client } from './client';
import type { PageData } from './product';

export interface StockItem {
  id: string;
  warehouse_id: string;
  product_id: string;
  qty: number;
  cost_amount: number;
  avg_cost: number;
  updated_at: string;
  /** The stamp (UTC) of the newest ledger movement of the row, null when it never moved. */
  last_moved_at?: string | null;
  product_name: string;
  product_code: string;
  unit_name?: string;
  min_stock: number;
  warehouse_name?: string;
}

export interface StockLogItem {
  id: string;
  warehouse_id: string;
  product_id: string;
  doc_no: string;
  biz_type: string;
  direction: number;
  qty: number;
  cost_price: number;
  /** The value the movement moved, signed; a stock row's value is the sum of these. */
  amount: number;
  before_qty: number;
  after_qty: number;
  remark?: string | null;
  created_at: string;
  product_name: string;
  product_code: string;
  warehouse_name?: string;
}

export interface StockParams {
  page: number;
  page_size: number;
  warehouse_id?: string;
  product_id?: string;
}

export interface StockLogParams extends StockParams {
  doc_no?: string;
  from?: string;
  to?: string;
}

export const listStock = (params: StockParams) => client.get<PageData<StockItem>>('/inventory/stock', { params });
export const listStockLog = (params: StockLogParams) =>
  client.get<PageData<StockLogItem>>('/inventory/stock-log', { params });
