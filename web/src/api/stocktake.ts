import { client } from './client';
import type { PageData } from './product';

export interface CountHeader {
  id: string;
  count_no: string;
  warehouse_id: string;
  warehouse_name?: string | null;
  status: number;
  operator_id?: string | null;
  operator_name?: string | null;
  remark?: string | null;
  created_at: string;
  updated_at?: string;
}

export interface CountLine {
  id: string;
  count_no: string;
  product_id: string;
  product_code?: string | null;
  product_name?: string | null;
  system_qty: number;
  actual_qty: number;
  diff_qty: number;
}

export interface CountDetail {
  header: CountHeader;
  lines: CountLine[] | null;
}

export interface FinalizeResult {
  count_no: string;
  overage_doc_no?: string;
  shortage_doc_no?: string;
  overage_lines: number;
  shortage_lines: number;
}

export interface DiffItem {
  product_id: string;
  product_code: string;
  product_name: string;
  system_qty: number;
  actual_qty: number;
  diff_qty: number;
}

export const listStocktakes = (params: { page: number; page_size: number }) =>
  client.get<PageData<CountHeader>>('/inventory/stocktake', { params });
export const createStocktake = (body: { warehouse_id: string; warehouse_name: string; remark: string }) =>
  client.post<CountHeader>('/inventory/stocktake', body);
export const getStocktake = (id: string) => client.get<CountDetail | null>(`/inventory/stocktake/${id}`);
export const saveStocktakeLines = (id: string, lines: { line_id: string; actual_qty: number }[]) =>
  client.put<null>(`/inventory/stocktake/${id}/lines`, { lines });
export const finalizeStocktake = (id: string) => client.post<FinalizeResult>(`/inventory/stocktake/${id}/finalize`);
export const getStocktakeDiff = (id: string) =>
  client.get<{ items: DiffItem[] | null }>(`/inventory/stocktake/${id}/diff`);
