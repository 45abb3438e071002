import { client } from './client';
import type { PageData } from './product';

/** The shop's receipt template (one per tenant). */
export interface ReceiptTemplate {
  shop_name: string;
  address: string;
  phone: string;
  title: string;
  footer: string;
  show_operator: boolean;
  show_member: boolean;
  qrcode_content: string;
  paper_width: number;
  font_size: string;
}

export interface PrintResult {
  printed_bytes: number;
  printer: string;
}

/** A scale reading; the unit is lower case ("kg", "g", "lb", "oz"). */
export interface WeighResult {
  weight: number;
  unit: string;
  stable: boolean;
}

export interface ScaleStatus {
  connected: boolean;
  last_reading: WeighResult | null;
}

export interface Store {
  id: string;
  store_code: string;
  store_name: string;
  is_hq: number;
  status: number;
}

export interface StorePriceRule {
  id: string;
  store_id: string;
  product_id: string;
  price: number;
  min_price: number;
}

export const getReceiptTemplate = () => client.get<ReceiptTemplate>('/pos/receipt-template');
export const printReceipt = (body: { txn_no: string; printer_name: string; paper_width?: number }) =>
  client.post<PrintResult>('/pos/print/receipt', body);

export const getScaleStatus = () => client.get<ScaleStatus>('/scale/status');
export const weighFrame = (raw_data: string) => client.post<WeighResult>('/scale/weigh', { raw_data });

export const listAllStores = () => client.get<Store[] | null>('/stores/all');
export const listStorePrices = (storeId: string, page: number, page_size: number) =>
  client.get<PageData<StorePriceRule>>(`/stores/${storeId}/prices`, { params: { page, page_size } });
