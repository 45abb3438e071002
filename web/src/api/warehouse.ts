import { client } from './client';

export interface Warehouse {
  id: string;
  warehouse_code: string;
  warehouse_name: string;
  address?: string | null;
  is_default: number;
  is_active: number;
  sort_order?: number;
  created_at?: string;
  updated_at?: string;
}

export interface PaymentMethod {
  id: string;
  method_name: string;
  method_code: string;
  is_active: number;
  sort_order: number;
  created_at?: string;
}

export const listWarehouses = () => client.get<Warehouse[] | null>('/warehouses');
export const createWarehouse = (body: Record<string, unknown>) => client.post<Warehouse>('/warehouses', body);
export const updateWarehouse = (id: string, body: Record<string, unknown>) =>
  client.put<Warehouse>(`/warehouses/${id}`, body);
export const deleteWarehouse = (id: string) => client.delete<null>(`/warehouses/${id}`);

export const listPaymentMethods = () => client.get<PaymentMethod[] | null>('/payment-methods');
export const createPaymentMethod = (body: Record<string, unknown>) =>
  client.post<PaymentMethod>('/payment-methods', body);
export const updatePaymentMethod = (id: string, body: Record<string, unknown>) =>
  client.put<PaymentMethod>(`/payment-methods/${id}`, body);
export const deletePaymentMethod = (id: string) => client.delete<null>(`/payment-methods/${id}`);
