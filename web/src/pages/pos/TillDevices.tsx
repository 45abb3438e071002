import { PrinterOutlined } from '@ant-design/icons';
import { App, Modal, Select } from 'antd';
import { useEffect, useState } from 'react';
import {
  getReceiptTemplate,
  getScaleStatus,
  listAllStores,
  listStorePrices,
  printReceipt,
  type ReceiptTemplate,
  type Store,
} from '../../api/devices';
import { errorText } from '../../api/errors';
import type { PosTransaction } from '../../api/pos';
import { getSalesSettings, listPrinters, type SalesSettings } from '../../api/settings';
import { getItem, removeItem, setItem, STORAGE_KEYS } from '../../utils/storage';
import { NO_PRINTER_TEXT } from '../settings/salesSettingsLogic';
import { storePrices, weighedQty, type ReceiptView } from './deviceLogic';

/** A finished sale as the till remembers it: for the notice above the cart and a reprint. */
export interface LastSale {
  txn: PosTransaction;
  change: number;
  receipt: ReceiptView;
}

/** Every price rule of a store, page by page. */
async function loadStorePrices(storeId: string) {
  const rules = [];
  for (let page = 1; page <= 50; page++) {
    const res = await listStorePrices(storeId, page, 100);
    const items = res.data?.items ?? [];
    rules.push(...items);
    if (items.length < 100 || rules.length >= (res.data?.total ?? 0)) break;
  }
  return storePrices(rules);
}

/**
 * What the till's devices and store need: the receipt settings and template, the printers of this
 * machine and the one chosen here, the store this till sells in with its price rules, and the scale.
 * Each of them is optional: without it the till sells as before.
 */
export function useTillDevices() {
  const { message } = App.useApp();
  const [salesSettings, setSalesSettings] = useState<SalesSettings | null>(null);
  const [template, setTemplate] = useState<ReceiptTemplate | null>(null);
  const [printers, setPrinters] = useState<string[]>([]);
  // Why the printer box is empty, once the list has been read: no printer here, or the server's reason.
  const [printerNote, setPrinterNote] = useState('');
  const [printer, setPrinter] = useState<string>(() => getItem(STORAGE_KEYS.posPrinter) ?? '');
  const [receipt, setReceipt] = useState<ReceiptView | null>(null);
  const [stores, setStores] = useState<Store[]>([]);
  const [storeId, setStoreId] = useState<string>(() => getItem(STORAGE_KEYS.posStore) ?? '');
  const [storePrice, setStorePrice] = useState<Map<string, number>>(new Map());

  useEffect(() => {
    getSalesSettings()
      .then((r) => setSalesSettings(r.data))
      .catch(() => undefined);
    getReceiptTemplate()
      .then((r) => setTemplate(r.data))
      .catch(() => undefined);
    listPrinters()
      .then((r) => {
        const names = (r.data?.printers ?? []).filter((n) => typeof n === 'string' && n);
        setPrinters(names);
        setPrinterNote(names.length ? '' : NO_PRINTER_TEXT);
      })
      .catch((err) => setPrinterNote(errorText(err, '读取打印机失败')));
    listAllStores()
      .then((r) => setStores(r.data ?? []))
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    if (!storeId) {
      setStorePrice(new Map());
      return;
    }
    let live = true;
    loadStorePrices(storeId)
      .then((m) => live && setStorePrice(m))
      .catch(() => live && setStorePrice(new Map()));
    return () => {
      live = false;
    };
  }, [storeId]);

  const choosePrinter = (p: string) => {
    setPrinter(p);
    if (p) setItem(STORAGE_KEYS.posPrinter, p);
    else removeItem(STORAGE_KEYS.posPrinter);
  };
  const chooseStore = (id: string) => {
    setStoreId(id);
    if (id) setItem(STORAGE_KEYS.posStore, id);
    else removeItem(STORAGE_KEYS.posStore);
  };

  // Prints on the receipt printer; when that fails (or none is chosen) the till's own receipt is shown.
  const printSale = async (sale: LastSale, target: string) => {
    if (!target) {
      setReceipt(sale.receipt);
      return;
    }
    try {
      await printReceipt({ txn_no: sale.txn.txn_no, printer_name: target });
      message.success('小票已打印');
    } catch (err) {
      message.warning(errorText(err, '打印失败'));
      setReceipt(sale.receipt);
    }
  };

  /** The scale's last steady reading as a quantity; null (after saying why) when there is none. */
  const readScale = async (): Promise<number | null> => {
    try {
      const res = await getScaleStatus();
      const qty = weighedQty(res.data?.last_reading);
      if (qty === null) message.warning('秤上没有稳定的读数');
      return qty;
    } catch (err) {
      message.error(errorText(err, '读取秤失败'));
      return null;
    }
  };

  return {
    salesSettings,
    template,
    printers,
    printerNote,
    printer,
    choosePrinter,
    /** The printer a reprint goes to: the one chosen here, else the shop's default. */
    reprintTarget: printer || salesSettings?.pos_default_printer || '',
    receipt,
    closeReceipt: () => setReceipt(null),
    stores,
    storeId,
    chooseStore,
    storePrice,
    printSale,
    readScale,
  };
}

export type TillDevices = ReturnType<typeof useTillDevices>;

/** The header's store and receipt printer boxes. */
export function DeviceSelects({ devices }: { devices: TillDevices }) {
  const { stores, storeId, chooseStore, printer, printers, printerNote, salesSettings, choosePrinter } = devices;
  return (
    <>
      {stores.length > 0 && (
        <Select
          size="small"
          style={{ width: 150 }}
          allowClear
          value={storeId || undefined}
          placeholder="门店"
          aria-label="门店"
          options={stores.map((st) => ({ value: st.id, label: st.store_name }))}
          onChange={(v?: string) => chooseStore(v ?? '')}
        />
      )}
      <Select
        size="small"
        style={{ width: 170 }}
        allowClear
        value={printer || salesSettings?.pos_default_printer || undefined}
        placeholder={printerNote ? '未发现本机打印机' : '小票打印机'}
        title={printerNote || undefined}
        aria-label="小票打印机"
        suffixIcon={<PrinterOutlined />}
        notFoundContent={
          <div className="tq-printer-note">
            {printerNote || NO_PRINTER_TEXT} 收款后仍可点「打印小票」由浏览器打印。
          </div>
        }
        options={printers.map((n) => ({ value: n, label: n }))}
        onChange={(v?: string) => choosePrinter(v ?? '')}
      />
    </>
  );
}

/** The till's own receipt, for the browser to print when no receipt printer took the sale. */
export function ReceiptModal({ receipt, onClose }: { receipt: ReceiptView | null; onClose: () => void }) {
  return (
    <Modal title="小票" open={receipt !== null} onCancel={onClose} okText="打印" cancelText="关闭" onOk={() => window.print()} width={360}>
      {receipt && (
        <div className="tq-receipt">
          {receipt.title && <div className="tq-receipt-title">{receipt.title}</div>}
          {receipt.header.map((h) => (
            <div key={h}>{h}</div>
          ))}
          <hr />
          {receipt.lines.map((l, i) => (
            <div key={i} className="tq-receipt-line">
              <span className="tq-receipt-name">{l.name}</span>
              <span>x{l.qty}</span>
              <span className="tq-receipt-amount">{l.amount}</span>
            </div>
          ))}
          <hr />
          {receipt.totals.map(([k, v]) => (
            <div key={k} className="tq-receipt-total">
              <span>{k}:</span>
              <span>{v}</span>
            </div>
          ))}
          <div className="tq-receipt-footer">{receipt.footer}</div>
        </div>
      )}
    </Modal>
  );
}
