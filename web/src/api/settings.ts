import { client } from './client';

export interface SalesSettings {
  flat_purchase_sell: boolean;
  use_last_purchase_price: boolean;
  disallow_negative_stock_sale: boolean;
  pos_auto_print: boolean;
  pos_default_printer: string;
}

export interface PrinterList {
  printers: string[] | null;
  default_printer?: string;
  /** The printing service the printers belong to ("CUPS"), empty when it has no name. */
  print_service?: string;
}

/** The caller's tenant; pages read only is_opened (1 once the books are opened). */
export interface MyTenant {
  id?: string;
  is_opened?: number;
}

export const getSalesSettings = () => client.get<SalesSettings>('/settings/sales');
export const saveSalesSettings = (body: SalesSettings) => client.put<SalesSettings>('/settings/sales', body);
export const listPrinters = () => client.get<PrinterList>('/pos/print/printers');
export const getMyTenant = () => client.get<MyTenant>('/tenant/me');
