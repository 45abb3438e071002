import { client } from './client';
import type { PageData, PageParams } from './product';

export interface Partner {
  id: string;
  partner_name: string;
  short_name?: string | null;
  pinyin_name?: string | null;
  partner_type: string;
  category_id?: string | null;
  category_name?: string | null;
  credit_code?: string | null;
  license_no?: string | null;
  business_scope?: string | null;
  default_address?: string | null;
  default_phone?: string | null;
  default_contact?: string | null;
  remark?: string | null;
  is_active?: number;
  created_at?: string;
  updated_at?: string;
}

export interface PartnerCategory {
  id: string;
  category_name: string;
  sort_order: number;
  created_at?: string;
  updated_at?: string;
}

export interface PartnerContact {
  id: string;
  partner_id: string;
  contact_name: string;
  phone?: string | null;
  email?: string | null;
  position?: string | null;
  is_default: number;
}

export interface PartnerAddress {
  id: string;
  partner_id: string;
  address: string;
  contact_name?: string | null;
  phone?: string | null;
  is_default: number;
}

export interface PartnerDetail {
  partner: Partner;
  contacts: PartnerContact[] | null;
  addresses: PartnerAddress[] | null;
}

export const listPartners = (params: PageParams) => client.get<PageData<Partner>>('/partners', { params });
export const searchPartners = (params: { keyword?: string; partner_type?: string; limit?: number }) =>
  client.get<Partner[] | null>('/partners/search', { params });
export const getPartner = (id: string) => client.get<PartnerDetail>(`/partners/${id}`);
export const createPartner = (body: Record<string, unknown>) => client.post<Partner>('/partners', body);
export const updatePartner = (id: string, body: Record<string, unknown>) => client.put<Partner>(`/partners/${id}`, body);
export const deletePartner = (id: string) => client.delete<null>(`/partners/${id}`);

export const addContact = (id: string, body: { contact_name: string; phone: string }) =>
  client.post<PartnerContact>(`/partners/${id}/contacts`, body);
export const deleteContact = (id: string, contactId: string) =>
  client.delete<null>(`/partners/${id}/contacts/${contactId}`);
export const addAddress = (id: string, body: { address: string; phone: string }) =>
  client.post<PartnerAddress>(`/partners/${id}/addresses`, body);
export const deleteAddress = (id: string, addressId: string) =>
  client.delete<null>(`/partners/${id}/addresses/${addressId}`);

export const listPartnerCategories = () => client.get<PartnerCategory[] | null>('/partner-categories');
export const createPartnerCategory = (body: { category_name: string; sort_order: number }) =>
  client.post<PartnerCategory>('/partner-categories', body);
export const updatePartnerCategory = (id: string, body: { category_name: string; sort_order: number }) =>
  client.put<PartnerCategory>(`/partner-categories/${id}`, body);
export const deletePartnerCategory = (id: string) => client.delete<null>(`/partner-categories/${id}`);
