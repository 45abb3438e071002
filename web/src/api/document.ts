import { client } from './client';
import type { PageData } from './product';

export interface DocHeader {
  id: string;
  doc_no: string;
  doc_type: string;
  doc_date: string;
  partner_id?: string | null;
  partner_name?: string | null;
  warehouse_id?: string | null;
  warehouse_name?: string | null;
  ref_doc_no?: string | null;
  total_qty: number;
  total_amount: number;
  status: number;
  remark?: string | null;
  created_at?: string;
}

export interface DocLine {
  id?: string;
  line_no?: number;
  product_id: string;
  product_code?: string | null;
  product_name?: string | null;
  spec?: string | null;
  unit?: string | null;
  barcode?: string | null;
  qty: number;
  price: number;
  amount?: number;
  cost_price?: number;
  discount_rate?: number;
  discount_amount?: number;
  remark?: string | null;
}

export type DocWithLines = DocHeader & { lines: DocLine[] | null };

export interface DocListParams {
  page: number;
  page_size: number;
  keyword?: string;
  doc_type?: string;
  /** Several types at once, comma separated. */
  doc_types?: string;
}

export interface DocBody {
  doc_type: string;
  doc_date: string;
  partner_id: string;
  partner_name: string;
  warehouse_id: string;
  warehouse_name: string;
  remark: string;
  status: number;
  lines: Record<string, unknown>[];
}

const path = (docNo: string) => `/documents/${encodeURIComponent(docNo)}`;

export const listDocuments = (params: DocListParams) => client.get<PageData<DocHeader>>('/documents', { params });
export const getDocument = (docNo: string) => client.get<DocWithLines | null>(path(docNo));
export const createDocument = (body: DocBody) => client.post<DocWithLines>('/documents', body);
export const updateDocument = (docNo: string, body: DocBody) => client.put<DocWithLines>(path(docNo), body);
export const deleteDocument = (docNo: string) => client.delete<null>(path(docNo));
export const auditDocument = (docNo: string) => client.post<null>(`${path(docNo)}/audit`);
export const unauditDocument = (docNo: string) => client.post<null>(`${path(docNo)}/unaudit`);
export const voidDocument = (docNo: string) => client.post<null>(`${path(docNo)}/void`, {});
