import {
  ArrowLeftOutlined,
  DeleteOutlined,
  DashboardOutlined,
  PauseCircleOutlined,
  PlusOutlined,
  PrinterOutlined,
  RollbackOutlined,
  ScanOutlined,
  UnorderedListOutlined,
} from '@ant-design/icons';
import {
  Alert,
  App,
  Button,
  Card,
  Descriptions,
  Drawer,
  Empty,
  Input,
  InputNumber,
  List,
  Modal,
  Popconfirm,
  Select,
  Space,
  Statistic,
  Table,
  Tag,
  Typography,
  type InputRef,
} from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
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
import { getMember, getMemberByMobile, listLevels, type Member, type MemberLevel } from '../../api/member';
import {
  checkout,
  createPending,
  deletePending,
  findProductByBarcode,
  getCurrentShift,
  listPending,
  type PosPendingOrder,
  type PosShift,
  type PosTransaction,
} from '../../api/pos';
import { listProducts } from '../../api/product';
import { getSalesSettings, listPrinters, type SalesSettings } from '../../api/settings';
import { NO_PRINTER_TEXT } from '../settings/salesSettingsLogic';
import { listPaymentMethods, type PaymentMethod } from '../../api/warehouse';
import ProductSelect from '../../components/ProductSelect';
import { itemsOf, rowsOf } from '../../components/usePagedList';
import { useWarehouses } from '../../components/useWarehouses';
import { isRefused, refusedText } from '../../api/refusal';
import { canAccess, useAuthStore } from '../../stores/auth';
import { formatMoney, formatQty } from '../../utils/format';
import { getItem, removeItem, setItem, STORAGE_KEYS } from '../../utils/storage';
import { showStamp } from '../../utils/time';
import { autoPrintTarget, receiptView, storePrices, weighedQty, type ReceiptView } from './deviceLogic';
import {
  addToCart,
  amountDue,
  CASH,
  cartBody,
  cartTotals,
  itemOf,
  lineAmount,
  maxRedeemablePoints,
  packCart,
  packSale,
  pendingTotals,
  POINTS_PER_YUAN,
  priced,
  setQty,
  settle,
  STORED_VALUE,
  unpackCart,
  unpackSale,
  type CartItem,
  type PaymentEntry,
} from './posLogic';
import RefundModal from './RefundModal';
import { missingTillNeeds, needsText } from './tillNeeds';
import { useCan } from './useCan';
import { CloseShiftModal, OpenShiftModal } from './ShiftDialogs';

interface LastSale {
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

function useShift() {
  const { message } = App.useApp();
  const [shift, setShift] = useState<PosShift | null>(null);
  // 'none': the cashier has no open shift; 'unknown': it could not be read; 'refused': the user may not
  // read it. Selling goes on without a shift in the last two.
  const [state, setState] = useState<'loading' | 'open' | 'none' | 'unknown' | 'refused'>('loading');
  const load = useCallback(async () => {
    try {
      const res = await getCurrentShift();
      if (res.data?.id) {
        setShift(res.data);
        setState('open');
      } else {
        setShift(null);
        setState('none');
      }
    } catch (err) {
      setShift(null);
      const status = (err as { status?: number }).status;
      if (status === 404) setState('none');
      else if (isRefused(err)) setState('refused');
      else {
        setState('unknown');
        message.warning(errorText(err, '读取当前班次失败'));
      }
    }
  }, [message]);
  useEffect(() => {
    void load();
  }, [load]);
  return { shift, state, setShift, setState, reload: load };
}

export default function PosStandalone() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const user = useAuthStore((s) => s.user);
  const canRefund = useCan('PosRefund');
  const cashierName = user?.real_name || user?.username || '';
  const { warehouses, refused: warehousesRefused } = useWarehouses();
  const permissions = useAuthStore((s) => s.permissions);
  const missing = useMemo(() => missingTillNeeds((code) => canAccess(user, permissions, code)), [user, permissions]);
  const [warehouseId, setWarehouseId] = useState<string>('');
  const { shift, state: shiftState, setShift, setState: setShiftState, reload: reloadShift } = useShift();

  // A reload must not lose the sale being rung up: the cart, the member and the warehouse are kept
  // in the browser under the cashier's own key until the sale is paid, parked or cleared.
  const saleKey = `${STORAGE_KEYS.posSale}-${user?.tenant_id ?? ''}-${user?.id ?? ''}`;
  const [kept] = useState(() => unpackSale(getItem(saleKey)));
  const [cart, setCart] = useState<CartItem[]>(kept.cart);
  const [scan, setScan] = useState('');
  const [searchKey, setSearchKey] = useState(0);
  const scanRef = useRef<InputRef>(null);

  const [member, setMember] = useState<Member | null>(null);
  const [levels, setLevels] = useState<MemberLevel[]>([]);
  const [mobile, setMobile] = useState('');
  const [pointsUsed, setPointsUsed] = useState(kept.points_used);

  const [methods, setMethods] = useState<PaymentMethod[]>([]);
  const [payments, setPayments] = useState<PaymentEntry[]>([]);
  const [paying, setPaying] = useState(false);
  const [lastSale, setLastSale] = useState<LastSale | null>(null);

  const [pendingOpen, setPendingOpen] = useState(false);
  const [pending, setPending] = useState<PosPendingOrder[]>([]);
  const [refundOpen, setRefundOpen] = useState(false);
  const [openShift, setOpenShift] = useState(false);
  const [closing, setClosing] = useState<PosShift | null>(null);

  // Receipts: the shop's settings and template, and the printer chosen on this machine.
  const [salesSettings, setSalesSettings] = useState<SalesSettings | null>(null);
  const [template, setTemplate] = useState<ReceiptTemplate | null>(null);
  const [printers, setPrinters] = useState<string[]>([]);
  // Why the printer box is empty, once the list has been read: no printer here, or the server's reason.
  const [printerNote, setPrinterNote] = useState('');
  const [printer, setPrinter] = useState<string>(() => getItem(STORAGE_KEYS.posPrinter) ?? '');
  const [receipt, setReceipt] = useState<ReceiptView | null>(null);
  // Chain stores: the store this till sells in, and its price rules.
  const [stores, setStores] = useState<Store[]>([]);
  const [storeId, setStoreId] = useState<string>(() => getItem(STORAGE_KEYS.posStore) ?? '');
  const [storePrice, setStorePrice] = useState<Map<string, number>>(new Map());

  // The kept member is read back once; until then the kept sale still names them.
  const memberBeingRead = useRef(kept.member_id);
  useEffect(() => {
    if (!kept.member_id) return;
    getMember(kept.member_id)
      .then((r) => setMember((m) => m ?? r.data))
      .catch(() => message.warning('未能读回会员，请重新查询'))
      .finally(() => {
        memberBeingRead.current = '';
      });
  }, [kept.member_id, message]);

  useEffect(() => {
    if (cart.length === 0 && !member && !memberBeingRead.current) removeItem(saleKey);
    else
      setItem(saleKey, packSale({ cart, member_id: member?.id ?? memberBeingRead.current, warehouse_id: warehouseId, points_used: pointsUsed }));
  }, [saleKey, cart, member, warehouseId, pointsUsed]);

  useEffect(() => {
    if (!warehouseId && warehouses.length) {
      const kw = warehouses.find((x) => x.id === kept.warehouse_id);
      if (kw) {
        setWarehouseId(kw.id);
        return;
      }
      const w = warehouses.find((x) => Number(x.is_default) === 1 && Number(x.is_active) !== 0) ?? warehouses[0];
      setWarehouseId(w.id);
    }
  }, [warehouses, warehouseId, kept.warehouse_id]);

  useEffect(() => {
    listPaymentMethods()
      .then((r) => setMethods(rowsOf(r.data).filter((m) => Number(m.is_active) !== 0)))
      .catch(() => message.warning('支付方式加载失败'));
    listLevels()
      .then((r) => setLevels(rowsOf(r.data)))
      .catch(() => undefined);
  }, [message]);

  useEffect(() => {
    // Each of these is optional: without it the till sells as before.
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

  const weigh = async (c: CartItem) => {
    try {
      const res = await getScaleStatus();
      const qty = weighedQty(res.data?.last_reading);
      if (qty === null) {
        message.warning('秤上没有稳定的读数');
        return;
      }
      setCart((cs) => setQty(cs, c.product_id, qty));
      setPayments([]);
    } catch (err) {
      message.error(errorText(err, '读取秤失败'));
    }
  };

  // Only the first look at the shift asks to open one; after a close the cashier sees the figures first.
  const prompted = useRef(false);
  useEffect(() => {
    if (shiftState === 'none' && !prompted.current) setOpenShift(true);
    if (shiftState !== 'loading') prompted.current = true;
  }, [shiftState]);

  const focusScan = () => setTimeout(() => scanRef.current?.focus(), 0);

  // What each line costs with the member attached (or not); the stored cart keeps both prices.
  const charged = useMemo(() => priced(cart, member), [cart, member]);
  const totals = useMemo(() => cartTotals(charged), [charged]);
  const maxPoints = maxRedeemablePoints(member, totals.amount);
  const points = Math.min(pointsUsed, maxPoints);
  const due = amountDue(totals.amount, points);
  const cashMethod = methods.find((m) => m.method_name === CASH);
  // Until the cashier enters payments the whole bill is taken as cash.
  const entries: PaymentEntry[] =
    payments.length > 0 ? payments : [{ method_id: cashMethod?.id ?? '', method_name: CASH, amount: due }];
  const settlement = settle(due, entries, member);
  const canSell = cart.length > 0 && !!warehouseId && shiftState !== 'none' && shiftState !== 'loading';

  const add = (item: CartItem) => {
    setCart((c) => addToCart(c, item));
    setPayments([]);
  };

  const scanCode = async (raw: string) => {
    const code = raw.trim();
    if (!code) return;
    setScan('');
    try {
      const res = await findProductByBarcode(code);
      if (res.data?.id) {
        add(itemOf(res.data, code));
        return;
      }
    } catch (err) {
      // A refused lookup found nothing out: say what is missing rather than "not found".
      if (isRefused(err)) {
        message.error(`${refusedText('GoodsView')}，无法查找条码 ${code}`);
        return;
      }
      // Not a barcode: the product code is tried next.
    }
    try {
      const res = await listProducts({ page: 1, page_size: 20, keyword: code });
      const hit = itemsOf(res.data).find((p) => p.product_code === code);
      if (hit) {
        add(itemOf(hit));
        return;
      }
    } catch {
      // Reported below as not found.
    }
    message.warning(`未找到条码为 ${code} 的商品`);
  };

  const findMember = async (raw: string) => {
    const m = raw.trim();
    if (!m) return;
    try {
      const res = await getMemberByMobile(m);
      if (Number(res.data?.is_active) === 0) message.warning('该会员已停用');
      setMember(res.data);
      setPointsUsed(0);
      setPayments([]);
      setMobile('');
    } catch (err) {
      const status = (err as { status?: number }).status;
      message.error(
        status === 404 ? '未找到该手机号的会员' : isRefused(err) ? refusedText('MemberView') : errorText(err, '查询会员失败'),
      );
    }
  };

  const clearSale = () => {
    setCart([]);
    setMember(null);
    setPointsUsed(0);
    setPayments([]);
  };

  const pay = async () => {
    if (!canSell) return;
    if (settlement.problem) {
      message.warning(settlement.problem);
      return;
    }
    setPaying(true);
    try {
      const res = await checkout({
        warehouse_id: warehouseId,
        member_id: member?.id,
        shift_id: shift?.id,
        points_used: points > 0 ? points : undefined,
        lines: cartBody(charged),
        payments: settlement.payments,
      });
      const sale: LastSale = {
        txn: res.data,
        change: settlement.change,
        receipt: receiptView(
          template,
          {
            txn_no: res.data.txn_no,
            time: showStamp('pos_checkout_answer', 'created_at', res.data.created_at),
            cashier: cashierName,
            member: member?.member_name,
            paid: Number(res.data.paid_amount) || 0,
            change: settlement.change,
            discount: Number(res.data.discount_amount) || 0,
          },
          charged,
        ),
      };
      setLastSale(sale);
      const target = autoPrintTarget(salesSettings, printer);
      if (target) void printSale(sale, target);
      message.success(`收款成功${settlement.change > 0 ? `，找零 ¥${formatMoney(settlement.change)}` : ''}`);
      clearSale();
    } catch (err) {
      message.error(errorText(err, '结算失败'));
      // The shift may have been ended elsewhere; the header shows what holds now.
      if (shift) void reloadShift();
    } finally {
      setPaying(false);
      focusScan();
    }
  };

  const loadPending = useCallback(async () => {
    try {
      const res = await listPending();
      setPending(rowsOf(res.data));
    } catch (err) {
      message.error(errorText(err, '读取挂单失败'));
    }
  }, [message]);

  const park = async () => {
    if (cart.length === 0) return;
    try {
      await createPending({ member_id: member?.id, cart_data: packCart(cart) });
      message.success('已挂单');
      clearSale();
    } catch (err) {
      message.error(errorText(err, '挂单失败'));
    }
  };

  const resume = async (p: PosPendingOrder) => {
    if (cart.length > 0) {
      message.warning('请先结算或挂起当前购物车');
      return;
    }
    const items = unpackCart(p.cart_data);
    try {
      await deletePending(p.id);
    } catch (err) {
      message.error(errorText(err, '取单失败'));
      return;
    }
    setCart(items);
    setPayments([]);
    setPointsUsed(0);
    setMember(null);
    if (p.member_id && p.member_id !== '0') {
      getMember(p.member_id)
        .then((r) => setMember(r.data))
        .catch(() => message.warning('挂单的会员读取失败'));
    }
    setPendingOpen(false);
    focusScan();
  };

  const dropPending = async (p: PosPendingOrder) => {
    try {
      await deletePending(p.id);
      void loadPending();
    } catch (err) {
      message.error(errorText(err, '删除挂单失败'));
    }
  };

  const levelName = member?.level_id ? levels.find((l) => l.id === member.level_id)?.level_name : undefined;

  const columns: ColumnsType<CartItem> = [
    {
      title: '商品',
      key: 'name',
      render: (_, c) => (
        <div>
          <div>{c.product_name}</div>
          <Typography.Text type="secondary" style={{ fontSize: 12 }}>
            {[c.product_code, c.barcode && c.barcode !== c.product_code ? c.barcode : '', c.spec].filter(Boolean).join(' · ')}
          </Typography.Text>
        </div>
      ),
    },
    {
      title: '单价',
      dataIndex: 'sell_price',
      align: 'right',
      width: 110,
      render: (v, c) => (
        <>
          {priceCell(v, c)}
          {storePrice.has(c.product_id) && (
            <div>
              <Tag color="blue" style={{ marginInlineEnd: 0 }}>
                门店价 {formatMoney(storePrice.get(c.product_id))}
              </Tag>
            </div>
          )}
        </>
      ),
    },
    {
      title: '数量',
      key: 'qty',
      width: 170,
      render: (_, c) => (
        <Space size={4}>
          <InputNumber
            size="small"
            min={0}
            value={c.qty}
            aria-label={`数量 ${c.product_name}`}
            onChange={(v) => {
              if (v === null) return;
              setCart((cs) => setQty(cs, c.product_id, Number(v)));
              setPayments([]);
            }}
          />
          <Button size="small" icon={<DashboardOutlined />} aria-label={`称重 ${c.product_name}`} onClick={() => void weigh(c)} />
        </Space>
      ),
    },
    { title: '小计', key: 'amount', align: 'right', width: 110, render: (_, c) => formatMoney(lineAmount(c)) },
    {
      title: '',
      key: 'op',
      width: 48,
      render: (_, c) => (
        <Button
          type="text"
          danger
          size="small"
          icon={<DeleteOutlined />}
          aria-label={`移除 ${c.product_name}`}
          onClick={() => {
            setCart((cs) => setQty(cs, c.product_id, 0));
            setPayments([]);
          }}
        />
      ),
    },
  ];

  function priceCell(v: number, c: CartItem) {
    return c.sell_price !== c.retail_price ? (
          <div className="tq-pos-price">
            <div>
              <Tag color="gold" style={{ marginInlineEnd: 4 }}>
                会员价
              </Tag>
              {formatMoney(v)}
            </div>
            <Typography.Text delete type="secondary" style={{ fontSize: 12 }}>
              零售 {formatMoney(c.retail_price)}
            </Typography.Text>
          </div>
    ) : (
      formatMoney(v)
    );
  }

  const methodOptions = methods.map((m) => ({ value: m.id, label: m.method_name }));
  const setEntry = (i: number, patch: Partial<PaymentEntry>) =>
    setPayments(entries.map((e, k) => (k === i ? { ...e, ...patch } : e)));

  return (
    <div className="tq-pos" style={{ minHeight: '100vh', display: 'flex', flexDirection: 'column', background: 'var(--tq-content-bg)' }}>
      <header
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 12,
          padding: '8px 16px',
          background: '#001529',
          color: '#fff',
          flexWrap: 'wrap',
        }}
      >
        <Button icon={<ArrowLeftOutlined />} onClick={() => navigate('/dashboard')}>
          返回后台
        </Button>
        <Typography.Title level={4} style={{ color: '#fff', margin: 0 }}>
          收银台
        </Typography.Title>
        <span>收银员：{cashierName}</span>
        {warehousesRefused ? (
          <Tag color="red" title="无法选择出货仓库，不能收款">
            {refusedText('InventoryView')}
          </Tag>
        ) : (
          <Select
            size="small"
            style={{ width: 150 }}
            value={warehouseId || undefined}
            placeholder="出货仓库"
            aria-label="出货仓库"
            options={warehouses.map((w) => ({ value: w.id, label: w.warehouse_name }))}
            onChange={setWarehouseId}
          />
        )}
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
            <div className="tq-printer-note" style={{ padding: 8, whiteSpace: 'normal' }}>
              {printerNote || NO_PRINTER_TEXT} 收款后仍可点「打印小票」由浏览器打印。
            </div>
          }
          options={printers.map((n) => ({ value: n, label: n }))}
          onChange={(v?: string) => choosePrinter(v ?? '')}
        />
        <span style={{ flex: 1 }} />
        {shift ? (
          <Tag color="green">班次 {shift.shift_no}</Tag>
        ) : shiftState === 'none' ? (
          <Tag color="red">未开班</Tag>
        ) : shiftState === 'refused' ? (
          <Tag color="orange" className="tq-shift-refused" title="无法读取当前班次，本单不计入班次">
            {refusedText('PosShiftView')}
          </Tag>
        ) : shiftState === 'unknown' ? (
          <Space size={4} className="tq-shift-unknown">
            <Tag color="orange">班次未知</Tag>
            <Button size="small" onClick={() => void reloadShift()}>
              重试
            </Button>
          </Space>
        ) : null}
        <Button
          icon={<UnorderedListOutlined />}
          onClick={() => {
            setPendingOpen(true);
            void loadPending();
          }}
        >
          取单
        </Button>
        {canRefund && (
          <Button icon={<RollbackOutlined />} onClick={() => setRefundOpen(true)}>
            退货
          </Button>
        )}
        {shift ? (
          <Button danger onClick={() => setClosing(shift)}>
            交班
          </Button>
        ) : (
          shiftState === 'none' && (
            <Button type="primary" onClick={() => setOpenShift(true)}>
              开班
            </Button>
          )
        )}
      </header>

      <main style={{ flex: 1, display: 'flex', gap: 16, padding: 16, flexWrap: 'wrap' }}>
        <Card style={{ flex: '2 1 560px' }} styles={{ body: { padding: 16 } }}>
          {missing.length > 0 && (
            <Alert
              className="tq-till-missing"
              type="error"
              showIcon
              style={{ marginBottom: 12 }}
              message={`当前账号缺少收银台所需的权限：${needsText(missing)}`}
              description="请管理员在「角色管理」中为该角色勾选这些权限。"
            />
          )}
          {shiftState === 'none' && (
            <Alert
              type="warning"
              showIcon
              style={{ marginBottom: 12 }}
              message="当前没有进行中的班次，请先开班再收银。"
              action={
                <Button size="small" type="primary" onClick={() => setOpenShift(true)}>
                  开班
                </Button>
              }
            />
          )}
          <Space.Compact style={{ width: '100%', marginBottom: 12 }}>
            <Input
              ref={scanRef}
              autoFocus
              size="large"
              prefix={<ScanOutlined />}
              placeholder="扫描或输入条码，回车加入"
              aria-label="条码"
              value={scan}
              onChange={(e) => setScan(e.target.value)}
              onPressEnter={() => void scanCode(scan)}
            />
          </Space.Compact>
          <ProductSelect
            key={searchKey}
            style={{ width: '100%', marginBottom: 12 }}
            placeholder="搜索商品名称 / 编码加入"
            onPick={(p) => {
              add(itemOf(p));
              setSearchKey((k) => k + 1);
              focusScan();
            }}
          />
          <Table<CartItem>
            rowKey="product_id"
            size="small"
            columns={columns}
            dataSource={charged}
            pagination={false}
            locale={{ emptyText: <Empty description="购物车为空，请扫码加入商品" /> }}
          />
          <Space style={{ marginTop: 12, width: '100%', justifyContent: 'space-between' }}>
            <Typography.Text>
              共 {cart.length} 种，{formatQty(totals.qty)} 件
            </Typography.Text>
            <Space>
              <Button icon={<PauseCircleOutlined />} disabled={cart.length === 0} onClick={park}>
                挂单
              </Button>
              <Popconfirm title="清空购物车?" onConfirm={clearSale} disabled={cart.length === 0}>
                <Button danger disabled={cart.length === 0}>
                  清空
                </Button>
              </Popconfirm>
            </Space>
          </Space>
          {lastSale && (
            <Alert
              style={{ marginTop: 12 }}
              type="success"
              showIcon
              closable
              onClose={() => setLastSale(null)}
              message={`上一单 ${lastSale.txn.txn_no}：实收 ¥${formatMoney(lastSale.txn.paid_amount)}，找零 ¥${formatMoney(lastSale.change)}`}
              action={
                <Button
                  size="small"
                  icon={<PrinterOutlined />}
                  onClick={() => void printSale(lastSale, printer || salesSettings?.pos_default_printer || '')}
                >
                  打印小票
                </Button>
              }
            />
          )}
        </Card>

        <div style={{ flex: '1 1 340px', display: 'flex', flexDirection: 'column', gap: 16 }}>
          <Card size="small" title="会员">
            {member ? (
              <>
                <Descriptions size="small" column={2}>
                  <Descriptions.Item label="姓名">{member.member_name}</Descriptions.Item>
                  <Descriptions.Item label="手机">{member.mobile}</Descriptions.Item>
                  <Descriptions.Item label="等级">{levelName ?? '-'}</Descriptions.Item>
                  <Descriptions.Item label="积分">{member.points_balance}</Descriptions.Item>
                  <Descriptions.Item label="储值余额" span={2}>
                    ¥{formatMoney(member.stored_balance)}
                  </Descriptions.Item>
                </Descriptions>
                <Space wrap>
                  <span>使用积分</span>
                  <InputNumber
                    min={0}
                    max={maxPoints}
                    precision={0}
                    value={points}
                    aria-label="使用积分"
                    disabled={maxPoints === 0}
                    onChange={(v) => {
                      setPointsUsed(Math.max(0, Math.floor(Number(v) || 0)));
                      setPayments([]);
                    }}
                  />
                  <Typography.Text type="secondary">
                    抵 ¥{formatMoney(points / POINTS_PER_YUAN)}（{POINTS_PER_YUAN} 积分 = 1 元）
                  </Typography.Text>
                  <Button
                    size="small"
                    onClick={() => {
                      setMember(null);
                      setPointsUsed(0);
                      setPayments([]);
                    }}
                  >
                    取消会员
                  </Button>
                </Space>
              </>
            ) : (
              <Input.Search
                placeholder="输入会员手机号"
                enterButton="查询"
                aria-label="会员手机号"
                value={mobile}
                onChange={(e) => setMobile(e.target.value)}
                onSearch={(v) => void findMember(v)}
              />
            )}
          </Card>

          <Card size="small" title="结算">
            <Space size="large" wrap>
              <Statistic title="商品金额" value={formatMoney(totals.amount)} prefix="¥" />
              {points > 0 && <Statistic title="积分抵扣" value={formatMoney(points / POINTS_PER_YUAN)} prefix="-¥" />}
              <Statistic title="应收" value={formatMoney(due)} prefix="¥" valueStyle={{ color: '#cf1322' }} />
            </Space>
            <List
              size="small"
              style={{ marginTop: 12 }}
              dataSource={entries}
              renderItem={(e, i) => (
                <List.Item
                  actions={[
                    <Button
                      key="del"
                      type="text"
                      size="small"
                      danger
                      icon={<DeleteOutlined />}
                      aria-label="删除支付"
                      disabled={entries.length <= 1}
                      onClick={() => setPayments(entries.filter((_, k) => k !== i))}
                    />,
                  ]}
                >
                  <Space.Compact style={{ width: '100%' }}>
                    <Select
                      style={{ width: 130 }}
                      value={e.method_id || e.method_name}
                      aria-label="支付方式"
                      options={methodOptions.length ? methodOptions : [{ value: CASH, label: CASH }]}
                      onChange={(id) => {
                        const m = methods.find((x) => x.id === id);
                        setEntry(i, { method_id: m?.id ?? '', method_name: m?.method_name ?? String(id) });
                      }}
                    />
                    <InputNumber
                      style={{ width: '100%' }}
                      min={0}
                      precision={2}
                      value={e.amount}
                      aria-label={`支付金额 ${i + 1}`}
                      onChange={(v) => setEntry(i, { amount: Number(v) || 0 })}
                    />
                  </Space.Compact>
                </List.Item>
              )}
            />
            <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8, margin: '8px 0 12px', clear: 'both' }}>
              <Button
                size="small"
                icon={<PlusOutlined />}
                onClick={() => setPayments([...entries, { method_id: cashMethod?.id ?? '', method_name: CASH, amount: settlement.remaining }])}
              >
                添加支付
              </Button>
              {member && Number(member.stored_balance) > 0 && (
                <Button
                  size="small"
                  onClick={() => {
                    const sv = methods.find((m) => m.method_name === STORED_VALUE);
                    const use = Math.min(due, Number(member.stored_balance) || 0);
                    const rest = Math.max(0, Math.round((due - use) * 100) / 100);
                    const next: PaymentEntry[] = [{ method_id: sv?.id ?? '', method_name: STORED_VALUE, amount: use }];
                    if (rest > 0) next.push({ method_id: cashMethod?.id ?? '', method_name: CASH, amount: rest });
                    setPayments(next);
                  }}
                >
                  储值卡支付
                </Button>
              )}
            </div>
            <Space size="large" wrap>
              <Statistic title="已付" value={formatMoney(settlement.tendered)} prefix="¥" />
              <Statistic title="找零" value={formatMoney(settlement.change)} prefix="¥" valueStyle={{ color: '#3f8600' }} />
            </Space>
            {settlement.problem && cart.length > 0 && (
              <Alert style={{ marginTop: 12 }} type="warning" showIcon message={settlement.problem} />
            )}
            <Button
              type="primary"
              size="large"
              block
              style={{ marginTop: 12, height: 56, fontSize: 20 }}
              disabled={!canSell || !!settlement.problem}
              loading={paying}
              onClick={pay}
            >
              收款 ¥{formatMoney(due)}
            </Button>
          </Card>
        </div>
      </main>

      <Drawer title="挂单列表" open={pendingOpen} onClose={() => setPendingOpen(false)} width={420}>
        <List
          dataSource={pending}
          locale={{ emptyText: '暂无挂单' }}
          renderItem={(p) => {
            const t = pendingTotals(p);
            return (
              <List.Item
                actions={[
                  <Button key="resume" type="link" onClick={() => void resume(p)}>
                    取单
                  </Button>,
                  <Popconfirm key="del" title="删除该挂单?" onConfirm={() => void dropPending(p)}>
                    <Button type="link" danger>
                      删除
                    </Button>
                  </Popconfirm>,
                ]}
              >
                <List.Item.Meta
                  title={p.pending_no}
                  description={`${t.items.length} 种 ${formatQty(t.qty)} 件，¥${formatMoney(t.amount)}，${showStamp('pos_pending', 'created_at', p.created_at)}`}
                />
              </List.Item>
            );
          }}
        />
      </Drawer>

      <Modal
        title="小票"
        open={receipt !== null}
        onCancel={() => setReceipt(null)}
        okText="打印"
        cancelText="关闭"
        onOk={() => window.print()}
        width={360}
      >
        {receipt && (
          <div className="tq-receipt" style={{ fontFamily: 'monospace', fontSize: 13 }}>
            {receipt.title && <div style={{ textAlign: 'center', fontWeight: 600 }}>{receipt.title}</div>}
            {receipt.header.map((h) => (
              <div key={h}>{h}</div>
            ))}
            <hr />
            {receipt.lines.map((l, i) => (
              <div key={i} style={{ display: 'flex', gap: 8 }}>
                <span style={{ flex: 1 }}>{l.name}</span>
                <span>x{l.qty}</span>
                <span style={{ width: 72, textAlign: 'right' }}>{l.amount}</span>
              </div>
            ))}
            <hr />
            {receipt.totals.map(([k, v]) => (
              <div key={k} style={{ display: 'flex', justifyContent: 'space-between' }}>
                <span>{k}:</span>
                <span>{v}</span>
              </div>
            ))}
            <div style={{ textAlign: 'center', marginTop: 8 }}>{receipt.footer}</div>
          </div>
        )}
      </Modal>

      <RefundModal open={refundOpen} shiftId={shift?.id} onClose={() => setRefundOpen(false)} />
      <OpenShiftModal
        open={openShift}
        cashierName={cashierName}
        onClose={() => setOpenShift(false)}
        onOpened={(s) => {
          setShift(s);
          setShiftState('open');
          setOpenShift(false);
          focusScan();
        }}
      />
      <CloseShiftModal
        shift={closing}
        onClose={() => setClosing(null)}
        onEnded={() => {
          setShift(null);
          setShiftState('none');
        }}
      />
    </div>
  );
}
