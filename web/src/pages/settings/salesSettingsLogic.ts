import type { PrinterList, SalesSettings } from '../../api/settings';

export const DEFAULT_SALES_SETTINGS: SalesSettings = {
  flat_purchase_sell: false,
  use_last_purchase_price: false,
  disallow_negative_stock_sale: false,
  pos_auto_print: false,
  pos_default_printer: '',
};

/** The five values from an answer; anything missing keeps its default. */
export function readSalesSettings(data: Partial<SalesSettings> | null | undefined): SalesSettings {
  return {
    flat_purchase_sell: data?.flat_purchase_sell === true,
    use_last_purchase_price: data?.use_last_purchase_price === true,
    disallow_negative_stock_sale: data?.disallow_negative_stock_sale === true,
    pos_auto_print: data?.pos_auto_print === true,
    pos_default_printer: typeof data?.pos_default_printer === 'string' ? data.pos_default_printer : '',
  };
}

export const sameSettings = (a: SalesSettings, b: SalesSettings) =>
  (Object.keys(DEFAULT_SALES_SETTINGS) as (keyof SalesSettings)[]).every((k) => a[k] === b[k]);

/** Choices of the printer select: none first, then every printer, the system default marked. */
export function printerOptions(list: PrinterList | null, current: string) {
  const names = Array.isArray(list?.printers) ? list.printers.filter((n) => typeof n === 'string' && n) : [];
  const opts = [{ value: '', label: '不设置 (弹系统对话框)' }];
  for (const n of names) {
    opts.push({ value: n, label: n === list?.default_printer ? `${n}  ★系统默认` : n });
  }
  // A saved printer that is not installed here stays selectable, so saving keeps it.
  if (current && !names.includes(current)) opts.push({ value: current, label: current });
  return { options: opts, found: names.length };
}

/**
 * Where receipts go, as true of the program that answered the printer list: the program prints
 * itself, on a printer of the machine it runs on. A failed list (the cloud server prints nowhere)
 * says why instead.
 */
export function printRouteText(list: PrinterList | null, failure = ''): string {
  if (failure) return failure;
  const where = list?.print_service ? `本机 ${list.print_service} 打印服务中的该打印机` : '本机的该打印机';
  return `由运行本程序的电脑直接打印：结算后把 ESC/POS 指令发送到${where}，不弹打印对话框。`;
}

/** Said where a printer choice stays empty because the machine has none. */
export const NO_PRINTER_TEXT = '未发现本机打印机，请确认打印机已安装并在系统打印服务中可见。';
